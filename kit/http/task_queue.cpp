#include "kit/http/task_queue.h"

#include <memory>
#include <system_error>

namespace kit::http {
namespace {

thread_local bool t_refused = false;

}  // namespace

ThreadPerTaskQueue::ThreadPerTaskQueue(ConnectionTable* table, Spawn spawn)
    : table_(table),
      spawn_(spawn ? std::move(spawn) : Spawn([](std::function<void()> fn) { return std::thread(std::move(fn)); })) {}

ThreadPerTaskQueue::~ThreadPerTaskQueue() { shutdown(); }

bool ThreadPerTaskQueue::Refused() { return t_refused; }

void ThreadPerTaskQueue::RunRefused(const std::function<void()>& fn) {
  t_refused = true;
  fn();
  t_refused = false;
}

void ThreadPerTaskQueue::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

void ThreadPerTaskQueue::enqueue(std::function<void()> fn) {
  JoinFinished();
  if (table_ != nullptr && !table_->Admit()) return RunRefused(fn);
  std::unique_lock lock(mutex_);
  const uint64_t id = next_id_++;
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    // The new thread's epilogue takes mutex_, so it cannot move itself out of
    // running_ before it has been put there.
    running_.emplace(id, spawn_([this, id, task] {
                       (*task)();
                       std::lock_guard epilogue(mutex_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       idle_.notify_all();
                     }));
  } catch (const std::system_error&) {
    lock.unlock();
    if (table_ != nullptr) table_->Release();
    RunRefused(*task);
  }
}

void ThreadPerTaskQueue::shutdown() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_.empty(); });
  }
  JoinFinished();
}

}  // namespace kit::http
