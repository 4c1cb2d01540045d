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

}  // namespace

GroupOutcome base::deployGroup(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                               const ActionFn& action) {
  auto progress = this->progress();
  std::atomic<bool> cancel{false};
  std::mutex mu;  // guards the three below
  ExecResults results;
  ComponentMap handedOut;
  std::optional<Error> failure;

  // A worker that found nothing ready waits for `ended` to move: a component
  // ended (its dependants may be ready, or the group may be finished) or the
  // group stops. It reads `ended` before it asks the dispatcher, so an end
  // that comes between the question and the wait is not missed.
  std::mutex wakeMu;
  std::condition_variable wake;
  uint64_t ended = 0;  // guarded by wakeMu
  auto endedNow = [&] {
    std::lock_guard lock(wakeMu);
    return ended;
  };
  auto signalEnd = [&] {
    {
      std::lock_guard lock(wakeMu);
      ++ended;
    }
    wake.notify_all();
  };

  auto end = [&](const Error& err) {
    cancel = true;
    {
      std::lock_guard lock(mu);
      if (!failure) failure = err;
    }
    signalEnd();
  };

  auto scheduler = [&] {
    for (;;) {
      const uint64_t seen = endedNow();
      if (cancel) return;
      if (dispatcher->IsFinish(group)) {
        logger_->Debugf("{} finish", group);
        cancel = true;
        signalEnd();
        return;
      }
      auto next = dispatcher->NextComponent(group);
      if (!next) {
        logger_->Errorf("{} cancel", next.error().Text());
        return end(next.error());
      }
      ComponentPtr comp = *next;
      if (!comp) {
        std::unique_lock lock(wakeMu);
        wake.wait_for(lock, kIdleWait, [&] { return ended != seen || cancel; });
        continue;
      }
      {
        std::lock_guard lock(mu);
        handedOut[comp->ComponentName] = comp;
      }
      logger_->Infof("next component: {}", comp->ComponentName);
      worker::RunResult outcome = action(comp->ComponentName, comp->InstallPath, comp->TarPath);
      for (const auto& [host, result] : outcome.Results) {
        {
          std::lock_guard lock(mu);
          results[fmt::format("{}-{}", host, comp->ComponentName)] = result;
        }
        if (!result.Err) continue;
        PackageProgress item;
        item.Name = worker::PackageName(comp->ComponentName);
        item.Status = kStatusFailed;
        item.Msg = result.Info;
        item.Action = std::string(kActionDeploy);
        auto updated = progress ? progress->UpdateHostDeliverProgress(host, {item})
                                : Result<void>(kit::gerr::Fail("deployment progress is not initialised"));
        if (!updated) {
          logger_->Errorf("{} cancel", outcome.Err ? outcome.Err->Text() : updated.error().Text());
          return end(updated.error());
        }
      }
      if (outcome.Err) {
        logger_->Errorf("{} cancel", outcome.Err->Text());
        return end(*outcome.Err);
      }
      logger_->Debugf("{} set done", comp->ComponentName);
      dispatcher->SetDone(comp->ComponentName);
      signalEnd();
    }
  };

  auto started = kit::task::ForEachIndex(static_cast<size_t>(parallelism_), static_cast<size_t>(parallelism_), [&](size_t) { scheduler(); });
  if (!started) end(Error::Wrap("start scheduling worker", started.error()));

  if (failure) return GroupOutcome{{}, {}, failure};
  GroupOutcome out{std::move(results), std::move(handedOut), std::nullopt};
  for (const auto& [key, result] : out.results) {
    if (result.Err) {
      out.err = *result.Err;
      break;
    }
  }
  return out;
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
