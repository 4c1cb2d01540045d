#pragma once
// The server's task queue: one thread per connection.
//
// A request must never wait for a free pool thread: a gather or a deployment
// blocks its request until the hosts post back to this same server, so a
// fixed pool would starve. Each accepted connection gets a thread of its own;
// finished threads are joined on the next enqueue, and shutdown waits for all
// of them (no thread is detached).
//
// Safe for concurrent use (the server calls enqueue from its accept loop).

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kit::http {

class ThreadPerTaskQueue : public httplib::TaskQueue {
 public:
  ThreadPerTaskQueue() = default;
  ~ThreadPerTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Waits until every task has returned, then joins their threads.
  void shutdown() override;

 private:
  void JoinFinished();

  std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace kit::http
