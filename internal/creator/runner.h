#pragma once
// The runner of a run: the one deployment a run starts on the deploy control,
// and its identifier while the run holds it. One deployment of a run at a
// time: a start or a retry is refused while another is being started, and a
// retry is refused unless the deployment has failed.
//
// Thread safety: every method may be called from any task at any time. The
// runner's record is guarded by one mutex, never held across a deployment
// start (a second start meanwhile is refused).

#include <memory>
#include <mutex>
#include <string>

#include "internal/deliver/deploy/worker/worker.h"
#include "internal/deliver/deploy_control.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace internal::creator {

// The runner's refusals: a start while a deployment of the run stands or is
// being started, and a retry of a deployment that has not failed (or while
// another start is under way).
inline constexpr char kErrOtherRunner[] = "other runner is running";
inline constexpr char kErrRetryRunner[] = "retry fail, deliver status not equal failed";

class Runner {
 public:
  // Over the given deploy control (the one the wiring makes; not null),
  // which the runner shares.
  explicit Runner(std::shared_ptr<deliver::DeployControl> deployControl);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the deployment once the worker has its hosts ready; refused while
  // a deployment started by the runner stands or another start is under way.
  kit::gerr::Result<std::string> Run(const kit::ctx::Context& ctx, deliver::deploy::worker::Worker& worker);
  // Starts the deployment again when it has failed (the runner itself is not
  // looked at); refused with kErrRetryRunner otherwise, and while another
  // start is under way.
  kit::gerr::Result<void> Retry(const kit::ctx::Context& ctx);
  // Drops the runner and rests the deploy control (nothing without a runner).
  void Release();

  // The runner's identifier; empty without a runner.
  std::string ID() const;
  // The deploy control the runner starts and a release rests.
  deliver::DeployControl& DeployControl() const { return *deployControl_; }

 private:
  struct State;

  const std::shared_ptr<deliver::DeployControl> deployControl_;  // never null
  mutable std::mutex mu_;                                        // guards the two below and what current_ points to
  std::shared_ptr<State> current_;                               // null without a runner
  bool starting_ = false;                                        // a start or a retry is under way
};

}  // namespace internal::creator
