/*
 * Runs each accepted connection on a thread of its own: enqueue joins finished threads, asks the
 * connection table for admission, then spawns. A task's epilogue moves its own handle from
 * running_ to finished_, where the next enqueue or shutdown joins it.
 */
#include "kit/http/task_queue.h"

#include <memory>

namespace kit::http {
namespace {

thread_local bool t_refused = false;

}  // namespace

ThreadPerTaskQueue::ThreadPerTaskQueue(ConnectionTable* table, Spawn spawn)
    : table_(table), spawn_(spawn ? std::move(spawn) : Spawn([](std::function<void()> fn) {
        return kit::task::Task::Start(kit::ctx::Background(), [fn = std::move(fn)](const kit::ctx::Context&) { fn(); });
      })) {}

ThreadPerTaskQueue::~ThreadPerTaskQueue() { shutdown(); }

bool ThreadPerTaskQueue::Refused() { return t_refused; }

void ThreadPerTaskQueue::RunRefused(const std::function<void()>& fn) {
  t_refused = true;
  fn();
  t_refused = false;
}

void ThreadPerTaskQueue::JoinFinished() {
  std::vector<kit::task::Task> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (kit::task::Task& t : done) t.Join();
}

void ThreadPerTaskQueue::enqueue(std::function<void()> fn) {
  JoinFinished();
  if (table_ != nullptr && !table_->Admit()) return RunRefused(fn);
  std::unique_lock lock(mutex_);
  const uint64_t id = next_id_++;
  // Held by a shared pointer so the function is still here to run refused when spawning fails.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  // The new task's epilogue takes mutex_, so it cannot move its handle out
  // of running_ before it has been put there.
  auto started = spawn_([this, id, task] {
    (*task)();
    std::lock_guard epilogue(mutex_);
    auto it = running_.find(id);
    // A thread cannot join itself, so it only hands its handle over.
    finished_.push_back(std::move(it->second));
    running_.erase(it);
    idle_.notify_all();
  });
  if (started) {
    running_.emplace(id, std::move(*started));
    return;
  }
  lock.unlock();
  // The slot the table admitted is given back before the task runs refused.
  if (table_ != nullptr) table_->Release();
  RunRefused(*task);
}

void ThreadPerTaskQueue::shutdown() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_.empty(); });
  }
  JoinFinished();
}

}  // namespace kit::http
