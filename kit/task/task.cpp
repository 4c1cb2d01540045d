/*
 * Starts a function on a jthread, giving it the parent context joined with the thread's stop
 * token. Completion is tracked in a shared flag that the thread sets after the function returns.
 */
#include "kit/task/task.h"

#include <system_error>

namespace kit::task {

kit::gerr::Result<Task> Task::Start(const kit::ctx::Context& parent, std::function<void(const kit::ctx::Context&)> fn) {
  Task task;
  task.done_ = std::make_shared<std::atomic<bool>>(false);
  try {
    task.thread_ = std::jthread([parent, fn = std::move(fn), done = task.done_](std::stop_token stop) {
      fn(parent.WithStop(std::move(stop)));
      done->store(true);
    });
  } catch (const std::system_error& e) {
    return kit::gerr::Fail(std::string("start task: ") + e.what());
  }
  return task;
}

void Task::RequestStop() { thread_.request_stop(); }

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

// A default-constructed handle has no flag and counts as done.
bool Task::Done() const { return !done_ || done_->load(); }

}  // namespace kit::task
