#include "kit/ctx/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

namespace kit::ctx {
namespace {

TEST(ContextTest, ValuesAreFoundThroughStopNodes) {
  std::stop_source stop;
  Context ctx = Background().WithValue("a", 1).WithStop(stop.get_token()).WithValue("b", std::string("x"));
  ASSERT_NE(ctx.ValueAs<int>("a"), nullptr);
  EXPECT_EQ(*ctx.ValueAs<int>("a"), 1);
  EXPECT_EQ(*ctx.ValueAs<std::string>("b"), "x");
  EXPECT_EQ(ctx.Value(""), nullptr);  // a stop node is not a value
}

TEST(ContextTest, StopOfAnyAncestorStopsTheChild) {
  std::stop_source outer, inner;
  Context parent = Background().WithStop(outer.get_token());
  Context child = parent.WithValue("k", 1).WithStop(inner.get_token());
  EXPECT_FALSE(child.StopRequested());

  inner.request_stop();
  EXPECT_TRUE(child.StopRequested());
  EXPECT_FALSE(parent.StopRequested());  // a child's stop does not reach up

  std::stop_source other;
  Context second = parent.WithStop(other.get_token());
  outer.request_stop();
  EXPECT_TRUE(second.StopRequested());
  EXPECT_FALSE(Background().StopRequested());
}

TEST(ContextTest, SleepForEndsOnAStopRequest) {
  std::stop_source stop;
  Context ctx = Background().WithStop(stop.get_token()).WithValue("k", 1);
  EXPECT_TRUE(ctx.SleepFor(std::chrono::milliseconds(1)));  // the whole time passed

  // A wait far longer than any test run ends when another thread stops it.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
  // Already stopped: no wait at all.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
}

TEST(ContextTest, TokenThatCannotStopAddsNothing) {
  Context ctx = Background().WithStop(std::stop_token());
  EXPECT_FALSE(ctx.StopRequested());
  EXPECT_TRUE(ctx.SleepFor(std::chrono::nanoseconds(1)));
}

}  // namespace
}  // namespace kit::ctx
