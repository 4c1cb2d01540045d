#pragma once
// A bounded pool of download workers: Submit hands a task to an idle worker
// and waits while every worker is busy; after Release it refuses at once (and
// wakes waiting submitters with the refusal). The destructor releases the
// pool and joins its workers, so it waits for the tasks they are running.
// All methods are safe to call from any thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::creator {

class TaskPool {
 public:
  explicit TaskPool(int workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  kit::gerr::Result<void> Submit(std::function<void()> task);
  void Release();

 private:
  void Work();

  std::mutex mu_;  // guards the three below
  std::condition_variable cv_;
  bool released_ = false;
  int idle_ = 0;
  std::optional<std::function<void()>> handoff_;
  std::vector<std::jthread> workers_;
};

}  // namespace internal::creator
