#include "kit/task/for_each.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

namespace kit::task {
namespace {

TEST(ForEachTest, CallsEveryItemOnceAndWaitsForAll) {
  struct Case {
    size_t items;
    size_t limit;
  };
  for (const Case c : {Case{0, 3}, Case{1, 0}, Case{7, 1}, Case{7, 3}, Case{3, 10}}) {
    SCOPED_TRACE(std::to_string(c.items) + " items, limit " + std::to_string(c.limit));
    std::vector<std::atomic<int>> calls(c.items);
    auto ran = ForEachIndex(c.items, c.limit, [&](size_t i) { calls[i].fetch_add(1); });
    ASSERT_TRUE(ran) << ran.error().Text();
    for (size_t i = 0; i < c.items; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
}

TEST(ForEachTest, RunsExactlyLimitAtOnce) {
  constexpr size_t kLimit = 3;
  std::atomic<int> now{0}, most{0};
  // The first kLimit calls wait for each other: they can only all arrive when
  // kLimit run at the same time.
  std::latch together(kLimit);
  std::vector<int> items(10);
  auto ran = ForEach(items, kLimit, [&](int&) {
    int running = now.fetch_add(1) + 1;
    for (int seen = most.load(); running > seen && !most.compare_exchange_weak(seen, running);) {
    }
    if (!together.try_wait()) together.arrive_and_wait();
    now.fetch_sub(1);
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(most.load(), static_cast<int>(kLimit));
}

TEST(ForEachTest, HandsTheItemsToTheFunction) {
  const std::vector<std::string> hosts = {"a", "b", "c"};
  std::mutex mu;
  std::string seen;  // guarded by mu
  ASSERT_TRUE(ForEach(hosts, 1, [&](const std::string& h) {
    std::lock_guard lock(mu);
    seen += h;
  }));
  EXPECT_EQ(seen, "abc");  // one thread takes them in order
}

}  // namespace
}  // namespace kit::task
