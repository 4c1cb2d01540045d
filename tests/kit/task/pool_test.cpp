/*
 * Tests Pool's bounded concurrency: Submit blocks while every worker is busy, and Release turns
 * waiting and later Submits into kReleasedText errors while accepted tasks still run. Destruction
 * waits for those tasks, and limits below one become one. Gate holds each task on its worker until
 * the test releases it, so the pool can be filled at will.
 */
#include "kit/task/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

namespace kit::task {
namespace {

// Tasks that hold their worker until the test opens the gate.
struct Gate {
  // Starts at zero, so every Gate task blocks in acquire; release(n) lets exactly n proceed.
  std::counting_semaphore<64> open{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::function<void()> Task() {
    return [this] {
      started.fetch_add(1);
      open.acquire();
      finished.fetch_add(1);
    };
  }
};

TEST(PoolTest, SubmitWaitsWhileEveryWorkerIsBusy) {
  Gate gate;
  Pool pool(2);
  ASSERT_TRUE(pool.Submit(gate.Task()));
  ASSERT_TRUE(pool.Submit(gate.Task()));
  // Running() already counts both tasks once Submit returns.
  EXPECT_EQ(pool.Running(), 2u);

  std::atomic<bool> submitted{false};
  std::jthread third([&] {
    ASSERT_TRUE(pool.Submit(gate.Task()));
    submitted = true;
  });
  while (gate.started.load() < 2) std::this_thread::yield();
  EXPECT_FALSE(submitted.load());  // both workers still hold their tasks

  gate.open.release();  // one worker finishes and takes the third task
  third.join();
  EXPECT_TRUE(submitted.load());
  // Frees the second and third tasks so the workers drain before Release and destruction.
  gate.open.release(2);
  pool.Release();
}

TEST(PoolTest, ReleaseRefusesWaitingAndLaterSubmitsButRunsAcceptedTasks) {
  Gate gate;
  auto pool = std::make_unique<Pool>(1);
  ASSERT_TRUE(pool->Submit(gate.Task()));
  auto waiting = std::async(std::launch::async, [&] { return pool->Submit(gate.Task()); });
  while (gate.started.load() < 1) std::this_thread::yield();

  pool->Release();
  // The Submit blocked on the single busy worker returns an error once Release runs.
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kReleasedText);
  auto later = pool->Submit(gate.Task());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), kReleasedText);
  EXPECT_TRUE(pool->Released());

  gate.open.release();
  pool.reset();  // waits for the accepted task
  EXPECT_EQ(gate.finished.load(), 1);
  // started stays 1, so neither refused task ever ran.
  EXPECT_EQ(gate.started.load(), 1);
}

TEST(PoolTest, DestructionWaitsForEveryAcceptedTask) {
  std::atomic<int> done{0};
  {
    Pool pool(3);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&] { done.fetch_add(1); }));
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(PoolTest, SeveralSubmittersShareThePoolWithinItsLimit) {
  constexpr int kWorkers = 2;
  Pool pool(0 + kWorkers);
  std::atomic<int> now{0}, most{0}, done{0};
  auto task = [&] {
    int running = now.fetch_add(1) + 1;
    // Raises most to running unless it is already higher; on failure compare_exchange_weak reloads
    // seen and the loop retries.
    for (int seen = most.load(); running > seen && !most.compare_exchange_weak(seen, running);) {
    }
    std::this_thread::yield();
    now.fetch_sub(1);
    done.fetch_add(1);
  };
  {
    std::jthread a([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit(task));
    });
    std::jthread b([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit(task));
    });
  }
  pool.Release();
  while (pool.Running() > 0) std::this_thread::yield();
  EXPECT_EQ(done.load(), 100);
  EXPECT_LE(most.load(), kWorkers);
}

TEST(PoolTest, LimitBelowOneIsOne) {
  EXPECT_EQ(Pool(0).Cap(), 1u);
  EXPECT_EQ(Pool(-3).Cap(), 1u);
}

}  // namespace
}  // namespace kit::task
