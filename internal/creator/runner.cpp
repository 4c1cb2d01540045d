#include "internal/creator/runner.h"

namespace internal::creator {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {
constexpr char kRunnerID[] = "0";
}  // namespace

struct Runner::State {
  std::string runnerID = kRunnerID;
  int32_t status = 0;  // 1 once its deployment was started
};

Runner::Runner(std::shared_ptr<deliver::DeployControl> deployControl) : deployControl_(std::move(deployControl)) {}

Result<std::string> Runner::Run(const kit::ctx::Context& ctx, deliver::deploy::worker::Worker& worker) {
  if (auto ready = worker.HasReady(); !ready) return std::unexpected(ready.error());
  auto r = std::make_shared<State>();
  {
    std::lock_guard lock(mu_);
    if (starting_ || (current_ && current_->status == 1)) return Fail(kErrOtherRunner);
    starting_ = true;
    current_ = r;
  }
  auto started = deployControl_->Run(ctx);
  std::lock_guard lock(mu_);
  starting_ = false;
  if (!started) return std::unexpected(started.error());
  r->status = 1;
  return std::string(kRunnerID);
}

Result<void> Runner::Retry(const kit::ctx::Context& ctx) {
  {
    // The check and the claim are one step: a second retry that comes
    // meanwhile finds the start under way, and after it the new record
    // (running) or, when the start failed, the failed record it may retry.
    std::lock_guard lock(mu_);
    if (starting_) return Fail(kErrRetryRunner);
    auto progress = deployControl_->GetProgress();
    if (!progress) return std::unexpected(progress.error());
    if (progress->Status != deliver::deploy::kStatusFailed) return Fail(kErrRetryRunner);
    starting_ = true;
  }
  auto started = deployControl_->Run(ctx);
  std::lock_guard lock(mu_);
  starting_ = false;
  return started;
}

void Runner::Release() {
  std::lock_guard lock(mu_);
  if (!current_) return;
  current_->runnerID.clear();
  deployControl_->Rest();
  current_.reset();
}

std::string Runner::ID() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->runnerID : std::string();
}

}  // namespace internal::creator
