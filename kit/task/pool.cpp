/*
 * Submit either hands a task to an idle worker through handed_, or starts a new thread that
 * carries the task as its first one. Each worker loops: it runs its task, turns idle, and waits on
 * idle_ for the next handover. The counters, the handover deque and the thread list all live under
 * mu_, and the two condition variables signal in opposite directions.
 */
#include "kit/task/pool.h"

#include <algorithm>
#include <system_error>

namespace kit::task {

Pool::Pool(int workers) : cap_(static_cast<size_t>(std::max(workers, 1))) {}

Pool::~Pool() {
  Release();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);  // released: no worker is added after this
  }
  for (auto& t : threads) t.join();
}

kit::gerr::Result<void> Pool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // waiting_ > handed_.size() means at least one idle worker has no task handed to it yet;
  // otherwise a new thread is allowed only below the cap.
  submitters_.wait(lock, [&] { return released_ || waiting_ > handed_.size() || threads_.size() < cap_; });
  if (released_) return kit::gerr::Fail(std::string(kReleasedText));
  if (waiting_ > handed_.size()) {
    handed_.push_back(std::move(task));
    idle_.notify_one();
    return {};
  }
  try {
    threads_.emplace_back([this, first = std::move(task)]() mutable { WorkerLoop(std::move(first)); });
  } catch (const std::system_error& e) {
    return kit::gerr::Fail(std::string("start pool worker: ") + e.what());
  }
  ++busy_;
  return {};
}

void Pool::WorkerLoop(std::function<void()> first) {
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // its captures go before the worker waits
    std::unique_lock lock(mu_);
    --busy_;
    ++waiting_;
    submitters_.notify_one();
    // A worker woken by Release still takes any task already handed to it, so accepted tasks run
    // before it returns.
    idle_.wait(lock, [&] { return released_ || !handed_.empty(); });
    --waiting_;
    if (handed_.empty()) return;  // released, nothing left for this worker
    task = std::move(handed_.front());
    handed_.pop_front();
    ++busy_;
  }
}

void Pool::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  submitters_.notify_all();
  idle_.notify_all();
}

bool Pool::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

size_t Pool::Running() const {
  std::lock_guard lock(mu_);
  return busy_ + handed_.size();
}

}  // namespace kit::task
