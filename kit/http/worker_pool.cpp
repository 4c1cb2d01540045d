/*
 * Tracks each started worker by id: Start spawns under mu_ and records the handle, the worker's
 * epilogue moves that handle to ended_ and signals all_ended_, and JoinEnded or WaitAll join what
 * collected there.
 */
#include "kit/http/worker_pool.h"

#include <memory>
#include <utility>

namespace kit::http {

WorkerPool::WorkerPool(Spawn spawn)
    : spawn_(spawn ? std::move(spawn) : Spawn([](std::function<void()> fn) {
        return kit::task::Task::Start(kit::ctx::Background(), [fn = std::move(fn)](const kit::ctx::Context&) { fn(); });
      })) {}

WorkerPool::~WorkerPool() { WaitAll(); }

void WorkerPool::WaitAll() {
  {
    std::unique_lock lock(mu_);
    // running_ empties only through epilogues, so this also waits for workers started while it
    // waits.
    all_ended_.wait(lock, [this] { return running_.empty(); });
  }
  JoinEnded();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void WorkerPool::JoinEnded() {
  std::vector<kit::task::Task> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (kit::task::Task& t : ended) t.Join();
}

bool WorkerPool::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // The worker's epilogue takes mu_, so it cannot look for its handle in
  // running_ before the handle is there.
  const uint64_t id = next_id_++;
  auto started = spawn_([this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard epilogue(mu_);
    auto self = running_.find(id);
    ended_.push_back(std::move(self->second));
    running_.erase(self);
    all_ended_.notify_all();
  });
  // On failure nothing is recorded, and the id is simply skipped.
  if (!started) return false;
  running_.emplace(id, std::move(*started));
  return true;
}

}  // namespace kit::http
