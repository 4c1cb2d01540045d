#include "internal/creator/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>


namespace internal::creator {
namespace {

// Runs `tasks` tasks that each hold a worker until all were submitted or the
// pool's width is reached, and answers the most that ran at once.
int MostAtOnce(int workers, int tasks) {
  std::atomic<int> running{0}, most{0}, finished{0};
  {
    TaskPool pool(workers);
    for (int i = 0; i < tasks; ++i) {
      auto submitted = pool.Submit([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        ++finished;
      });
      EXPECT_TRUE(submitted);
    }
  }  // joins
  EXPECT_EQ(finished.load(), tasks);
  return most.load();
}

TEST(TaskPoolTest, NeverRunsMoreTasksThanWorkersAndAtLeastOne) {
  EXPECT_EQ(MostAtOnce(0, 4), 1);
  EXPECT_EQ(MostAtOnce(-1, 4), 1);
  EXPECT_EQ(MostAtOnce(1, 4), 1);
  EXPECT_LE(MostAtOnce(3, 10), 3);
}

TEST(TaskPoolTest, ReleaseRefusesNewTasksAndWakesAWaitingSubmitter) {
  TaskPool pool(1);
  std::latch started(1), finish(1);
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    finish.wait();
  }));
  started.wait();
  std::atomic<bool> refused{false};
  std::thread submitter([&] { refused = !pool.Submit([] {}).has_value(); });  // waits: the worker is busy
  pool.Release();
  submitter.join();
  EXPECT_TRUE(refused.load());
  EXPECT_FALSE(pool.Submit([] {}));
  finish.count_down();
}

}  // namespace
}  // namespace internal::creator
