/*
 * Checks that ParseLevel accepts each level name in all-lower or all-upper case and reads the
 * empty text as info, and that any other text fails with an error that quotes it.
 */
#include "slog/corelog/config.h"

#include <gtest/gtest.h>

namespace slog::corelog {
namespace {

TEST(ParseLevelTest, NamesInLowerOrUpperCaseEmptyIsInfo) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {
      {"", Level::kInfo},       {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"WARN", Level::kWarn},   {"error", Level::kError}, {"dpanic", Level::kDPanic},
      {"PANIC", Level::kPanic}, {"fatal", Level::kFatal},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.level) << c.text;
  }
}

TEST(ParseLevelTest, OtherValuesFailNamingTheValue) {
  // Matching is exact: mixed case ("Warn"), a leading space and near names ("warning") all fail.
  for (const char* bad : {"verbose", "warning", "Warn", " info", "trace"}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), std::string("unrecognized level: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace slog::corelog
