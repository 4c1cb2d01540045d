#include "internal/creator/runner.h"

namespace internal::creator {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {
constexpr char kRunnerID[] = "0";
}  // namespace

struct Runner::State {
  std::string runnerID = kRunnerID;
  int32_t status = 0;     // 1 once its deployment was started
  bool starting = false;  // a start is under way
};

Runner::Runner(deliver::DeployControl& deployControl) : deployControl_(deployControl) {}

Result<std::string> Runner::Run(const kit::ctx::Context& ctx, deliver::deploy::worker::Worker& worker) {
  if (auto ready = worker.HasReady(); !ready) return std::unexpected(ready.error());
  auto r = std::make_shared<State>();
  {
    std::lock_guard lock(mu_);
    if (current_ && (current_->status == 1 || current_->starting)) return Fail(kErrOtherRunner);
    r->starting = true;
    current_ = r;
  }
  auto started = deployControl_.Run(ctx);
  std::lock_guard lock(mu_);
  r->starting = false;
  if (!started) return std::unexpected(started.error());
  r->status = 1;
  return std::string(kRunnerID);
}

Result<void> Runner::Retry(const kit::ctx::Context& ctx) { return deployControl_.Run(ctx); }

void Runner::Release() {
  std::lock_guard lock(mu_);
  if (!current_) return;
  current_->runnerID.clear();
  deployControl_.Rest();
  current_.reset();
}

std::string Runner::ID() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->runnerID : std::string();
}

}  // namespace internal::creator
