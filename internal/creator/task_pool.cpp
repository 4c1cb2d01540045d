/*
 * Submitters hand one task at a time through a single slot to idle worker threads, which run it
 * outside the lock.
 */
#include "internal/creator/task_pool.h"

#include <algorithm>

namespace internal::creator {

TaskPool::TaskPool(int workers) {
  // At least one worker starts, even for a zero or negative count.
  for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  Release();
  workers_.clear();
}

kit::gerr::Result<void> TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_ || (idle_ > 0 && !handoff_); });
  if (released_) return kit::gerr::Fail("task pool released");
  handoff_ = std::move(task);
  // The worker counts as busy from the handoff on, before it picks the task up.
  --idle_;
  cv_.notify_all();
  return {};
}

void TaskPool::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  ++idle_;
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [&] { return released_ || handoff_.has_value(); });
    // A task handed over before Release still runs.
    if (!handoff_) return;  // released with nothing handed over
    std::function<void()> task = std::move(*handoff_);
    handoff_.reset();
    lock.unlock();
    task();
    lock.lock();
    ++idle_;
    cv_.notify_all();
  }
}

}  // namespace internal::creator
