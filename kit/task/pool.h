#pragma once
// A pool of at most `workers` threads that run submitted tasks, one task per
// thread at a time, with no queue: Submit waits while every worker is busy.
//
//   kit::task::Pool pool(4);
//   for (auto& pkg : pkgs) {
//     if (auto sent = pool.Submit([&pkg] { Download(pkg); }); !sent) ...  // released, or no thread
//   }
//
// Workers are started on demand by Submit, up to the limit, and stay until the
// pool ends. Release refuses every later Submit and wakes the ones waiting
// (they fail with kReleasedText); tasks already accepted still run. The
// destructor releases the pool and waits for every worker, so no task outlives
// its pool. A task must not destroy its own pool.
//
// Thread safety: Submit, Release, Running and Released may be called from any
// thread at once (several submitters may share one pool).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/gerr/error.h"

namespace kit::task {

inline constexpr std::string_view kReleasedText = "the task pool is released";

class Pool {
 public:
  // A limit below 1 counts as 1.
  explicit Pool(int workers);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands `task` to an idle worker (starting one while fewer than the limit
  // run), waiting while all are busy. Fails when the pool is released before a
  // worker takes the task, or when no worker is free and none can be started.
  kit::gerr::Result<void> Submit(std::function<void()> task);

  // Refuses every later Submit and wakes the waiting ones; does not wait.
  void Release();
  bool Released() const;

  // Tasks running or handed over and about to run.
  size_t Running() const;
  size_t Cap() const { return cap_; }

 private:
  void WorkerLoop(std::function<void()> first);

  const size_t cap_;
  mutable std::mutex mu_;               // guards everything below
  std::condition_variable submitters_;  // a worker became idle, or released
  std::condition_variable idle_;        // a task was handed over, or released
  bool released_ = false;
  size_t waiting_ = 0;                        // idle workers
  size_t busy_ = 0;                           // workers running a task
  std::deque<std::function<void()>> handed_;  // taken by idle workers; never longer than waiting_
  std::vector<std::thread> threads_;
};

}  // namespace kit::task
