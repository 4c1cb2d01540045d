/*
 * Tests the message helpers Join and Format, the logger kept in a context, and the fact that Panic
 * and Fatal act even on a logger that drops every entry.
 */
#include "slog/logger.h"

#include <gtest/gtest.h>

#include "slog/context/context.h"

namespace slog {
namespace {

TEST(LoggerMessageTest, JoinAndFormatRules) {
  // Join puts a space only between two adjacent non-string values: "a",1,2,"b" gives "a1 2b".
  EXPECT_EQ(Join("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Join(1, 2), "1 2");
  EXPECT_EQ(Join("x=", std::string("y")), "x=y");
  EXPECT_EQ(Format("100%"), "100%");
  EXPECT_EQ(Format("{} left"), "{} left") << "no values: written verbatim";
  // An empty format with values falls back to joining them, giving "1x".
  EXPECT_EQ(Format("", 1, "x"), "1x");
  EXPECT_EQ(Format("{} of {}", 1, 2), "1 of 2");
}

TEST(LoggerContextTest, MustGetLoggerOfBareContextPanics) {
  EXPECT_THROW(
      {
        try {
          // A context with no logger makes MustGetLogger throw PanicError with this text.
          context::MustGetLogger(kit::ctx::Background());
        } catch (const PanicError& e) {
          EXPECT_STREQ(e.what(), "no logger in context");
          throw;
        }
      },
      PanicError);
}

TEST(LoggerContextTest, NearestLoggerWins) {
  auto first = NewNop();
  auto second = NewNop();
  // The logger added last, the innermost WithLogger, is the one found.
  auto ctx = context::WithLogger(context::WithLogger(kit::ctx::Background(), first), second);
  EXPECT_EQ(context::MustGetLogger(ctx), second);
}

TEST(LoggerContextTest, LoggerOrFallsBackWhenTheContextHasNone) {
  auto stored = NewNop();
  auto fallback = NewNop();
  const auto bare = kit::ctx::Background();
  EXPECT_EQ(context::LoggerOr(context::WithLogger(bare, stored), fallback), stored);
  EXPECT_EQ(context::LoggerOr(bare, fallback), fallback);
  // A stored null counts as no logger, so the fallback is returned.
  EXPECT_EQ(context::LoggerOr(context::WithLogger(bare, nullptr), fallback), fallback) << "a null logger is none";
  // Even a null fallback yields a non-null logger.
  EXPECT_NE(context::LoggerOr(bare, nullptr), nullptr) << "never null";
}

TEST(LoggerTest, PanicThrowsEvenWhenDropped) {
  auto logger = NewNop();
  EXPECT_THROW(logger->Panicf("bad {}", 1), PanicError);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneEvenWhenDropped) {
  auto logger = NewNop();
  // A no-op logger writes nothing, yet Fatal still exits with status 1.
  EXPECT_EXIT(logger->Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace slog
