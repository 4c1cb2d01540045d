// The deployment of one group: scheduling workers take the group's ready
// components from the dispatcher and run an action for each; and the cut-over
// step that runs an action once for what a group deployed.
#include "internal/deliver/deploy/base.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kit/task/for_each.h"

namespace internal::deliver::deploy {

using kit::gerr::Error;
using kit::gerr::Result;

namespace {

// How long a scheduling worker waits, at the most, when no component of its
// group is ready: it is woken as soon as a component ends or the group stops,
// and asks again after this long in any case.
constexpr auto kIdleWait = std::chrono::seconds(1);

// The failure of a component's action: each failed host with the reason it
// failed ("<component> <host>: <reason>", one a line), so that the run can
// say why also where no package entry of a host shows it (the init bundle
// has none); the action's own error when no host failed.
Error HostsFailure(const Component& comp, const worker::RunResult& outcome) {
  std::string text;
  for (const auto& [host, result] : outcome.Results) {
    if (!result.Err) continue;
    if (!text.empty()) text += '\n';
    std::string reason = worker::FailureReason(result);
    reason.erase(reason.find_last_not_of(" \t\r\n") + 1);
    text += fmt::format("{} {}: {}", comp.ComponentName, host, reason);
  }
  if (text.empty() && outcome.Err) return *outcome.Err;
  return Error(std::move(text));
}

// One group's deployment, shared by its scheduling workers: each takes the
// group's ready components from the dispatcher and runs the action for each,
// until the group is finished or stopped by the first failure.
class GroupRun {
 public:
  GroupRun(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher, const ActionFn& action,
           std::shared_ptr<IProgress> progress, const slog::LoggerPtr& logger)
      : group_(group), dispatcher_(dispatcher), action_(action), progress_(std::move(progress)), logger_(logger) {}

  // The loop of one scheduling worker.
  void Schedule() {
    for (;;) {
      const uint64_t seen = endedNow();
      if (cancel_) return;
      if (dispatcher_->IsFinish(group_)) {
        logger_->Debugf("{} finish", group_);
        cancel_ = true;
        signalEnd();
        return;
      }
      auto next = dispatcher_->NextComponent(group_);
      if (!next) {
        logger_->Errorf("{} cancel", next.error().Text());
        return End(next.error());
      }
      if (*next == nullptr) {
        waitForEnd(seen);
        continue;
      }
      if (!deploy(*next)) return;
    }
  }

  // Stops the group; the first failure is the group's.
  void End(const Error& err) {
    cancel_ = true;
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = err;
    }
    signalEnd();
  }

  // Once every worker has returned: the group's failure, else the hosts'
  // results (the first failed one is the outcome's error) and the components
  // handed out.
  GroupOutcome Outcome() {
    if (failure_) return GroupOutcome{{}, {}, failure_};
    GroupOutcome out{std::move(results_), std::move(handedOut_), std::nullopt};
    for (const auto& [key, result] : out.results) {
      if (result.Err) {
        out.err = *result.Err;
        break;
      }
    }
    return out;
  }

 private:
  // Runs the action for `comp` and records each host's result; a host that
  // failed is marked failed in the progress record. False when the group
  // was stopped.
  bool deploy(const ComponentPtr& comp) {
    {
      std::lock_guard lock(mu_);
      handedOut_[comp->ComponentName] = comp;
    }
    logger_->Infof("next component: {}", comp->ComponentName);
    worker::RunResult outcome = action_(comp->ComponentName, comp->InstallPath, comp->TarPath);
    for (const auto& [host, result] : outcome.Results) {
      {
        std::lock_guard lock(mu_);
        results_[fmt::format("{}-{}", host, comp->ComponentName)] = result;
      }
      if (!result.Err) continue;
      if (auto updated = markFailed(host, *comp, result); !updated) {
        logger_->Errorf("{} cancel", outcome.Err ? outcome.Err->Text() : updated.error().Text());
        End(outcome.Err ? HostsFailure(*comp, outcome) : updated.error());
        return false;
      }
    }
    if (outcome.Err) {
      logger_->Errorf("{} cancel", outcome.Err->Text());
      End(HostsFailure(*comp, outcome));
      return false;
    }
    logger_->Debugf("{} set done", comp->ComponentName);
    dispatcher_->SetDone(comp->ComponentName);
    signalEnd();
    return true;
  }

  Result<void> markFailed(const std::string& host, const Component& comp, const worker::ExecResult& result) {
    if (!progress_) return kit::gerr::Fail("deployment progress is not initialised");
    PackageProgress item;
    item.Name = worker::PackageName(comp.ComponentName);
    item.Status = kStatusFailed;
    item.Msg = worker::FailureReason(result);
    item.Action = std::string(kActionDeploy);
    return progress_->UpdateHostDeliverProgress(host, {item});
  }

  // A worker that found nothing ready waits for `ended_` to move: a component
  // ended (its dependants may be ready, or the group may be finished) or the
  // group stops. It reads `ended_` before it asks the dispatcher, so an end
  // that comes between the question and the wait is not missed.
  uint64_t endedNow() {
    std::lock_guard lock(wakeMu_);
    return ended_;
  }
  void signalEnd() {
    {
      std::lock_guard lock(wakeMu_);
      ++ended_;
    }
    wake_.notify_all();
  }
  void waitForEnd(uint64_t seen) {
    std::unique_lock lock(wakeMu_);
    wake_.wait_for(lock, kIdleWait, [&] { return ended_ != seen || cancel_; });
  }

  const std::string& group_;
  const std::shared_ptr<IDispatcher>& dispatcher_;
  const ActionFn& action_;
  const std::shared_ptr<IProgress> progress_;
  const slog::LoggerPtr& logger_;
  std::atomic<bool> cancel_{false};

  std::mutex mu_;  // guards the three below
  ExecResults results_;
  ComponentMap handedOut_;
  std::optional<Error> failure_;

  std::mutex wakeMu_;  // guards ended_
  std::condition_variable wake_;
  uint64_t ended_ = 0;
};

}  // namespace

GroupOutcome base::deployGroup(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                               const ActionFn& action) {
  GroupRun run(group, dispatcher, action, progress(), logger_);
  const auto workers = static_cast<size_t>(parallelism_);
  auto started = kit::task::ForEachIndex(workers, workers, [&](size_t) { run.Schedule(); });
  if (!started) run.End(Error::Wrap("start scheduling worker", started.error()));
  return run.Outcome();
}

Result<ExecResults> base::cutOver(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                                  const ActionFn& action, std::string_view actionName) {
  GroupOutcome outcome = deployGroup(group, dispatcher, action);
  if (outcome.err) {
    logger_->Errorf("exec group:`{}` {} error\n", group, actionName);
    return std::unexpected(*outcome.err);
  }
  return ExecResults{};
}

ActionFn base::DeployOneAction() {
  return [w = worker_](const std::string& name, const std::string& path, const std::string& tar) {
    return w->DeployOne(name, path, tar);
  };
}

ActionFn base::InstallStartPostscriptAction() {
  return [w = worker_](const std::string& name, const std::string& path, const std::string& tar) {
    return w->ExecInstallStartPostscriptAction(name, path, tar);
  };
}

ActionFn base::UpdateStartPostscriptAction() {
  return [w = worker_](const std::string& name, const std::string& path, const std::string& tar) {
    return w->ExecUpdateStartPostscriptAction(name, path, tar);
  };
}

}  // namespace internal::deliver::deploy
