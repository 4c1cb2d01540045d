#include "kit/task/thread_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

namespace kit::task {
namespace {

// The stack size of a thread started now.
size_t NewThreadStack() {
  size_t size = 0;
  std::thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }).join();
  return size;
}

// The process's own default, which follows its stack limit, is raised to the
// size asked for and never lowered.
TEST(EnsureThreadStackTest, RaisesTheStackOfLaterThreadsAndNeverLowersIt) {
  const size_t asked = std::max(NewThreadStack(), size_t(8) << 20) + (size_t(4) << 20);
  ASSERT_TRUE(EnsureThreadStack(asked));
  EXPECT_GE(NewThreadStack(), asked);
  ASSERT_TRUE(EnsureThreadStack(size_t(1) << 20));
  EXPECT_GE(NewThreadStack(), asked);
}

}  // namespace
}  // namespace kit::task
