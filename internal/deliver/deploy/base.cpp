// A run's object: its construction, the progress operations, and Deliver,
// which runs the delivery phase, the groups in order and the final gather.
#include "internal/deliver/deploy/base.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace internal::deliver::deploy {

using kit::gerr::Result;

namespace {

std::string JoinNames(const ComponentMap& components) {
  std::string out = "[";
  for (const auto& [name, node] : components) {
    if (out.size() > 1) out += ' ';
    out += name;
  }
  return out + "]";
}

// What an error says to the user: an API error's text leads with its code
// ("[100006]ERR_ABORTED: ..."), which the run's text leaves out.
std::string Message(const kit::gerr::Error& err) {
  const std::string& text = err.Text();
  if (!err.AsApiStatus()) return text;
  const size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Ends the run as failed. When a host's entry already shows a failure (a
// component that failed where it is placed), that is the reason the text
// gives; otherwise (a group that can never finish, a failure that no entry
// shows) `why` becomes the run's reason.
void FailRun(IProgress& progress, const std::string& why) {
  auto snapshot = progress.GetProgress();
  bool hostShowsIt = false;
  if (snapshot) {
    for (const auto& [ip, host] : snapshot->HostsProgress) {
      if (host.GetStatus() == kStatusFailed) hostShowsIt = true;
    }
  }
  progress.SetDeliverStatusFailed(hostShowsIt ? std::string() : std::string(kRunFailedReason) + why);
}

}  // namespace

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

base::base(BaseDeps deps)
    : worker_(std::move(deps.worker)),
      gatherControl_(std::move(deps.gatherControl)),
      newComponentsConfig_(std::move(deps.newComponentsConfig)),
      storage_(std::move(deps.storage)),
      parallelism_(std::max(1, deps.parallelism)),
      logger_(deps.logger ? std::move(deps.logger) : slog::NewNop()),
      sleep_(deps.sleep ? std::move(deps.sleep) : SleepFn(RealSleep)) {}

std::shared_ptr<IProgress> base::progress() const {
  std::lock_guard lock(mu_);
  return progressControl_;
}

std::shared_ptr<IDispatcher> base::currentDispatcher() const {
  std::lock_guard lock(mu_);
  return dispatcher_;
}

void base::setDispatcher(std::shared_ptr<IDispatcher> dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
}

void base::InitProgress() {
  auto fresh = NewProgress(logger_);
  std::lock_guard lock(mu_);
  progressControl_ = std::move(fresh);
}

void base::SetDeliverStatusFailed(std::string reason) {
  if (auto p = progress()) p->SetDeliverStatusFailed(std::move(reason));
}

Result<DeliverProgress> base::GetProgress() {
  auto p = progress();
  if (!p) {
    DeliverProgress empty;
    empty.Status = kStatusPending;
    return empty;
  }
  return p->GetProgress();
}

Result<void> base::InitPackagesProgress(const worker::Packages& pkgs) {
  auto p = progress();
  if (!p) return kit::gerr::Fail("deployment progress is not initialised");
  return p->InitPackagesProgress(pkgs);
}

Result<void> base::SetProgress(const kit::ctx::Context&, const std::string& host, const std::string& pkg, int status,
                               const std::string& msg) {
  auto p = progress();
  if (!p) return kit::gerr::Fail("no deployment has been started");
  PackageProgress item;
  item.Name = pkg;
  item.Status = status;
  item.Msg = msg;
  return p->UpdateHostDeliverProgress(host, {item});
}

void base::Deliver(const kit::ctx::Context& ctx, const worker::Packages& pkgs, const std::vector<std::string>& groups,
                   DeliverCallbackFn callback) {
  auto progress = this->progress();
  auto dispatcher = currentDispatcher();
  if (!progress) {
    logger_->Error("deliver called before the progress record was made");
    return;
  }
  deliverPhase(progress, pkgs);

  auto snapshot = progress->GetProgress();
  bool copyFailed = !snapshot;
  if (snapshot) {
    for (const auto& [ip, host] : snapshot->HostsProgress) {
      if (host.GetStatus() == kStatusFailed) copyFailed = true;
    }
  }
  if (copyFailed) {
    progress->SetDeliverStatusFailed();  // the failed copies say why
    return;
  }
  if (!dispatcher) {
    FailRun(*progress, "no dispatcher was prepared for the deployment");
    return;
  }

  (void)progress->SetAction(kActionDeploy);
  for (const std::string& group : groups) {
    if (ctx.StopRequested()) {
      const std::string why = fmt::format("deployment stopped before group {}", group);
      logger_->Error(why);
      FailRun(*progress, why);
      return;
    }
    GroupOutcome outcome = deployGroup(group, dispatcher, DeployOneAction());
    if (!outcome.err) {
      logger_->Infof("dispatchComponents: {}", JoinNames(outcome.handedOut));
      auto done = callback(group, NewIndependentDispatcher(outcome.handedOut));
      if (!done) outcome.err = done.error();
    }
    if (outcome.err) {
      FailRun(*progress, Message(*outcome.err));
      return;
    }
  }

  if (auto gathered = gatherControl_->GatherPkg(ctx); !gathered) {
    // The platform information of the finished run stays as it was; the
    // failure is only logged.
    logger_->Error(fmt::format("获取现网信息失败，错误详情:{}", gathered.error().Text()));
  }
  (void)progress->SetAction(kActionFinish);
}

}  // namespace internal::deliver::deploy
