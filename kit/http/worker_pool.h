#pragma once
// The engine's worker threads: started on demand, each running a function
// until it returns, and joined once it has (no thread is detached).
//
// The event loop decides when a worker starts and when it ends: it keeps one
// waiting for the next event whatever the others are doing, so a request
// never waits for a free thread (a gather or a deployment blocks its request
// until the hosts post back to this same server; a fixed pool would starve),
// and a worker left idle for two seconds ends. The number of threads follows
// the number of requests in progress, never the number of open connections.
//
// Thread safety: Start, JoinEnded and Threads may be called from any thread,
// also from a worker; WaitAll and the destructor wait for every worker to end
// and must not be called from one.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  explicit WorkerPool(Spawn spawn = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts a worker running `fn`; false when no thread can be started.
  bool Start(std::function<void()> fn);
  // Joins the workers whose function has returned.
  void JoinEnded();
  // Waits until every worker's function has returned (also those started
  // meanwhile), and joins them.
  void WaitAll();
  // Workers whose function has not returned yet.
  size_t Threads() const;

 private:
  const Spawn spawn_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable all_ended_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, kit::task::Task> running_;
  std::vector<kit::task::Task> ended_;
};

}  // namespace kit::http
