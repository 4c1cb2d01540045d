/*
 * Tests the random helpers of the id package. RandNum draws from a half-open range and refuses an
 * inverted one, and ID stays within fixed bounds. RandomString and Uuid must produce text of a
 * fixed shape. Each test draws many times and checks bounds, spread and uniqueness rather than
 * exact values.
 */
#include "internal/id/id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/random/random.h"

namespace internal::id {
namespace {

TEST(RandNumTest, RangeExcludesMax) {
  // When min equals max the result is min itself rather than an error, even though max is
  // otherwise excluded.
  EXPECT_EQ(*RandNum(5, 5), 5);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*RandNum(5, 6), 5);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto n = RandNum(-2, 3);
    ASSERT_TRUE(n);
    ASSERT_GE(*n, -2);
    ASSERT_LT(*n, 3);
    seen.insert(*n);
  }
  // With min -2 and max 3, the five values -2, -1, 0, 1 and 2 must all turn up in 2000 draws.
  EXPECT_EQ(seen.size(), 5u) << "every value below max is drawn";
  // The full int64 range is accepted, and its result still stays below INT64_MAX.
  auto wide = RandNum(INT64_MIN, INT64_MAX);
  ASSERT_TRUE(wide);
  EXPECT_LT(*wide, INT64_MAX);
}

TEST(RandNumTest, MinAboveMaxIsRefused) {
  auto n = RandNum(10, 9);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "invalid number range: min 10 is greater than max 9");
}

TEST(IdTest, IdStaysInItsRange) {
  std::int64_t lowest = INT64_MAX, highest = INT64_MIN;
  for (int i = 0; i < 5000; ++i) {
    std::int64_t v = ID();
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  EXPECT_GE(lowest, 0);
  EXPECT_LE(highest, 121472);
  EXPECT_GT(highest - lowest, 50000) << "draws spread over the range";
}

TEST(IdTest, TextShapes) {
  const std::regex alnum8("^[A-Za-z0-9]{8}$");
  const std::regex hex32("^[0-9a-f]{32}$");
  std::set<std::string> strings, uuids;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomString(8);
    ASSERT_TRUE(std::regex_match(s, alnum8)) << s;
    ASSERT_TRUE(std::regex_match(random::NewRandomString(8), alnum8));
    strings.insert(s);
    std::string u = Uuid();
    ASSERT_TRUE(std::regex_match(u, hex32)) << u;
    // The string has no dashes, so index 12 is where the UUID version digit sits.
    EXPECT_EQ(u[12], '4') << "version 4";
    uuids.insert(u);
  }
  EXPECT_EQ(strings.size(), 200u);
  EXPECT_EQ(uuids.size(), 200u);
  // Zero and negative lengths both give an empty string rather than an error.
  EXPECT_EQ(RandomString(0), "");
  EXPECT_EQ(RandomString(-3), "");
}

TEST(IdTest, RandomStringUsesTheWholeAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 100; ++i) {
    for (char c : RandomString(64)) seen.insert(c);
  }
  // 62 is the number of upper-case letters, lower-case letters and digits together, the same set
  // the alnum8 pattern allows.
  EXPECT_EQ(seen.size(), 62u);
}

}  // namespace
}  // namespace internal::id
