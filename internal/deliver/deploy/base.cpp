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
  if (copyFailed || !dispatcher) {
    progress->SetDeliverStatusFailed();
    return;
  }

  (void)progress->SetAction(kActionDeploy);
  for (const std::string& group : groups) {
    if (ctx.StopRequested()) {
      logger_->Errorf("deployment stopped before group {}", group);
      progress->SetDeliverStatusFailed();
      return;
    }
    GroupOutcome outcome = deployGroup(group, dispatcher, DeployOneAction());
    if (!outcome.err) {
      logger_->Infof("dispatchComponents: {}", JoinNames(outcome.handedOut));
      auto done = callback(group, NewIndependentDispatcher(outcome.handedOut));
      if (!done) outcome.err = done.error();
    }
    if (outcome.err) {
      progress->SetDeliverStatusFailed();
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
