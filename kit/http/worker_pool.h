#pragma once
// The threads that run the requests being handled.
//
// A request never waits for a free thread: a gather or a deployment blocks its
// request until the hosts post back to this same server, so a fixed pool
// would starve. Run hands a task to an idle worker or starts a new one; a
// worker idle for `retire_after` ends, and its thread is joined by a later
// Run or by the destructor (no thread is detached). The number of threads
// follows the number of requests in progress, never the number of open
// connections.
//
// Thread safety: Run may be called from any thread; the destructor waits for
// every task that runs and must not be called from one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kit/gerr/error.h"
#include "kit/task/task.h"

namespace kit::http {

class WorkerPool {
 public:
  // Starts a thread running `fn`; an error when it cannot.
  using Spawn = std::function<kit::gerr::Result<kit::task::Task>(std::function<void()> fn)>;

  // `spawn` is for tests (default: kit::task::Task::Start).
  explicit WorkerPool(std::chrono::milliseconds retire_after = std::chrono::seconds(30), Spawn spawn = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. False when every worker is busy and no thread
  // can be started: the task is not run then.
  bool Run(std::function<void()> task);

  // Worker threads alive (busy or idle).
  size_t Threads() const;

 private:
  void Work(uint64_t id, std::function<void()> first);
  void JoinRetired();

  const std::chrono::milliseconds retire_after_;
  const Spawn spawn_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable handed_over_;
  std::condition_variable all_gone_;
  bool stopping_ = false;
  size_t idle_ = 0;
  std::deque<std::function<void()>> handed_;  // taken by idle workers; never longer than idle_
  uint64_t next_id_ = 0;
  std::map<uint64_t, kit::task::Task> workers_;
  std::vector<kit::task::Task> retired_;
};

}  // namespace kit::http
