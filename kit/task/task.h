#pragma once
// A task on a thread of its own, with an owner that can ask it to stop and
// wait for it. The task's function gets a context that carries the parent's
// values and stop requests plus the task's own stop request.
//
//   auto task = kit::task::Task::Start(ctx, [](const kit::ctx::Context& ctx) {
//     while (!ctx.StopRequested()) ...
//   });
//   if (!task) ...  // the thread could not start
//   task->RequestStop();
//   task->Join();
//
// Destroying (or assigning over) a handle that still runs a task requests a
// stop and waits for the task to end, so the owner of the handle is the owner
// of the thread. Never let a task destroy its own handle.
//
// Thread safety: RequestStop and Done may be called from any thread; Join,
// assignment and destruction belong to the handle's one owner.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace kit::task {

class Task {
 public:
  // A handle without a task (Done, nothing to join).
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;  // std::jthread: stop request, then join

  // Starts fn on a new thread; an error when the thread cannot be started.
  static kit::gerr::Result<Task> Start(const kit::ctx::Context& parent,
                                       std::function<void(const kit::ctx::Context&)> fn);

  // Asks the task to end; it sees the request through its context.
  void RequestStop();
  // Waits for the task to end (returns at once when there is none).
  void Join();
  // Whether the task's function has returned (true for an empty handle).
  bool Done() const;

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::jthread thread_;  // last: joined before done_ goes
};

}  // namespace kit::task
