#include "kit/http/worker_pool.h"

#include <memory>
#include <utility>

namespace kit::http {

WorkerPool::WorkerPool(std::chrono::milliseconds retire_after, Spawn spawn)
    : retire_after_(retire_after), spawn_(spawn ? std::move(spawn) : Spawn([](std::function<void()> fn) {
        return kit::task::Task::Start(kit::ctx::Background(), [fn = std::move(fn)](const kit::ctx::Context&) { fn(); });
      })) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    handed_over_.notify_all();
    all_gone_.wait(lock, [this] { return workers_.empty(); });
  }
  JoinRetired();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerPool::JoinRetired() {
  std::vector<kit::task::Task> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  for (kit::task::Task& t : done) t.Join();
}

bool WorkerPool::Run(std::function<void()> task) {
  JoinRetired();
  std::unique_lock lock(mu_);
  if (handed_.size() < idle_) {
    handed_.push_back(std::move(task));
    handed_over_.notify_one();
    return true;
  }
  // The new worker's first move takes mu_, so it cannot look for its handle
  // in workers_ before the handle is there.
  const uint64_t id = next_id_++;
  auto first = std::make_shared<std::function<void()>>(std::move(task));
  auto started = spawn_([this, id, first] { Work(id, std::move(*first)); });
  if (!started) return false;
  workers_.emplace(id, std::move(*started));
  return true;
}

void WorkerPool::Work(uint64_t id, std::function<void()> first) {
  std::function<void()> task = std::move(first);
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++idle_;
    const bool handed = handed_over_.wait_for(lock, retire_after_, [this] { return !handed_.empty() || stopping_; });
    --idle_;
    if (!handed || handed_.empty()) break;
    task = std::move(handed_.front());
    handed_.pop_front();
  }
  auto self = workers_.find(id);
  retired_.push_back(std::move(self->second));
  workers_.erase(self);
  all_gone_.notify_all();
}

}  // namespace kit::http
