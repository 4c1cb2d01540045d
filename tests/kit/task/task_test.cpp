/*
 * Tests Task: Start runs the function on its own thread with the given context. A stop from the
 * handle, from a parent stop token, from destroying the handle or from assigning over it ends the
 * function's SleepFor early, and the handle then joins the thread.
 */
#include "kit/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>

namespace kit::task {
namespace {

TEST(TaskTest, StopRequestReachesTheTaskThroughItsContext) {
  std::latch started(1);
  std::atomic<bool> sawStop{false};
  auto task =
      Task::Start(kit::ctx::Background().WithValue("who", std::string("run")), [&](const kit::ctx::Context& ctx) {
        EXPECT_EQ(*ctx.ValueAs<std::string>("who"), "run");
        started.count_down();
        // SleepFor returns false when cut short by a stop, so sawStop records that the stop, not
        // the hour, ended it.
        sawStop = !ctx.SleepFor(std::chrono::hours(1));
      });
  ASSERT_TRUE(task) << task.error().Text();
  // Done is checked only once the task is known to be running.
  started.wait();
  EXPECT_FALSE(task->Done());
  task->RequestStop();
  task->Join();
  EXPECT_TRUE(sawStop.load());
  EXPECT_TRUE(task->Done());
  task->Join();  // a second join does nothing
}

TEST(TaskTest, ParentStopReachesTheTask) {
  std::stop_source parent;
  auto task = Task::Start(kit::ctx::Background().WithStop(parent.get_token()),
                          [](const kit::ctx::Context& ctx) { ctx.SleepFor(std::chrono::hours(1)); });
  ASSERT_TRUE(task);
  parent.request_stop();
  task->Join();
  EXPECT_TRUE(task->Done());
}

TEST(TaskTest, DestroyingTheHandleStopsAndWaits) {
  std::atomic<bool> ended{false};
  {
    auto task = Task::Start(kit::ctx::Background(), [&](const kit::ctx::Context& ctx) {
      ctx.SleepFor(std::chrono::hours(1));
      ended = true;
    });
    ASSERT_TRUE(task);
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskTest, AssigningOverARunningTaskEndsIt) {
  std::atomic<int> ended{0};
  auto body = [&](const kit::ctx::Context& ctx) {
    ctx.SleepFor(std::chrono::hours(1));
    ended.fetch_add(1);
  };
  auto first = Task::Start(kit::ctx::Background(), body);
  ASSERT_TRUE(first);
  Task owner = std::move(*first);
  auto second = Task::Start(kit::ctx::Background(), body);
  ASSERT_TRUE(second);
  // Assigning over owner stops and joins the first task before taking the second, so one body has
  // ended when this returns.
  owner = std::move(*second);
  EXPECT_EQ(ended.load(), 1);
  // An empty Task put in its place ends the second one, and the empty handle reports Done.
  owner = Task();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(owner.Done());
}

}  // namespace
}  // namespace kit::task
