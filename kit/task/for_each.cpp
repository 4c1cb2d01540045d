/*
 * Runs fn over every index on a bounded set of threads that pull indices from one shared atomic
 * counter. The result is an error only when not one thread could start.
 */
#include "kit/task/for_each.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kit::task {

kit::gerr::Result<void> ForEachIndex(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return {};
  // No more threads than items, and a limit of 0 still starts one thread: n = 3 with limit 10
  // starts 3.
  limit = std::clamp<size_t>(limit, 1, n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::optional<kit::gerr::Error> refused;
  {
    std::vector<std::jthread> threads;  // joined when this block ends
    threads.reserve(limit);
    for (size_t t = 0; t < limit; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error& e) {
        refused = kit::gerr::Error(std::string("start thread: ") + e.what());
        break;
      }
    }
    // One started thread is enough, since it drains the counter alone. A later start failure is
    // then dropped.
    if (!threads.empty()) refused.reset();
  }
  if (refused) return kit::gerr::Fail(*refused);
  return {};
}

}  // namespace kit::task
