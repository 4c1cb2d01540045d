#pragma once
// The server's task queue: one thread per connection.
//
// A request must never wait for a free pool thread: a gather or a deployment
// blocks its request until the hosts post back to this same server, so a
// fixed pool would starve. Each accepted connection gets a thread of its own,
// when the connection table admits it; finished threads are joined on the
// next enqueue, and shutdown waits for all of them (no thread is detached).
//
// A connection that is not admitted, or for which no thread can be started,
// is never served on the accepting thread: its task runs there marked as
// refused (Refused() is true while it runs) and must close the connection at
// once, so one slow client can never stop the accepting.
//
// Safe for concurrent use (the server calls enqueue from its accept loop).

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kit/gerr/error.h"
#include "kit/http/connection.h"
#include "kit/task/task.h"

namespace kit::http {

class ThreadPerTaskQueue : public httplib::TaskQueue {
 public:
  // Starts a task running the function; an error when it cannot.
  using Spawn = std::function<kit::gerr::Result<kit::task::Task>(std::function<void()>)>;

  // `table` admits connections (none: every one is admitted); `spawn` is for tests.
  explicit ThreadPerTaskQueue(ConnectionTable* table = nullptr, Spawn spawn = {});
  ~ThreadPerTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Waits until every task has returned, then joins their threads.
  void shutdown() override;

  // True on the thread of a task that runs refused.
  static bool Refused();

 private:
  void JoinFinished();
  static void RunRefused(const std::function<void()>& fn);

  ConnectionTable* const table_;
  const Spawn spawn_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, kit::task::Task> running_;
  std::vector<kit::task::Task> finished_;
};

}  // namespace kit::http
