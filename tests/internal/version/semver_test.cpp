/*
 * Checks semantic-version precedence and parsing. VersionCompare parses both texts and answers -1,
 * 0 or 1, or an error naming the first text it rejects and why. Semver::ParseStrict exposes the
 * parsed parts and prints them back unchanged. ParseLoose accepts a leading v and missing minor or
 * patch numbers, fills them with zero, and reports each rejection shown with one fixed message. In
 * every case shown, build metadata leaves precedence unchanged.
 */
#include "internal/version/semver.h"

#include <gtest/gtest.h>

namespace internal::version {
namespace {

TEST(VersionCompareTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.10.0", -1},
      {"1.10.0", "1.2.3", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0.0-rc.1+a", "1.0.0-rc.1+b", 0},
      // The ordering chain of the standard's own example.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-x-y", "1.0.0-x-y", 0},
      {"0.0.0", "0.0.0", 0},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    auto got = VersionCompare(c.a, c.b);
    // ASSERT rather than EXPECT, because *got on the next line is valid only when got holds a
    // value. The streamed message is evaluated only on failure, so reading got.error() there is
    // valid.
    ASSERT_TRUE(got) << c.a << " vs " << c.b << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

// Each message names the offending text, the part at fault (major, minor, patch, pre-release or
// build) and the rule broken. The second operand is a valid version, so the error always comes
// from the first.
TEST(VersionCompareTest, BadVersionsAreErrorsNamingTheProblem) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(invalid semantic version "": empty version)"},
      {"v1.0.0", R"(invalid semantic version "v1.0.0": major number "v1" is not a number)"},
      {"01.0.0", R"(invalid semantic version "01.0.0": major number "01" has a leading zero)"},
      {"1.00.0", R"(invalid semantic version "1.00.0": minor number "00" has a leading zero)"},
      {"1.2", R"(invalid semantic version "1.2": want MAJOR.MINOR.PATCH)"},
      {"1.2.3.4", R"(invalid semantic version "1.2.3.4": want MAJOR.MINOR.PATCH)"},
      {"1.2.x", R"(invalid semantic version "1.2.x": patch number "x" is not a number)"},
      {"abc", R"(invalid semantic version "abc": want MAJOR.MINOR.PATCH)"},
      {"1.0.0-", R"(invalid semantic version "1.0.0-": pre-release has an empty identifier)"},
      {"1.0.0-rc..1", R"(invalid semantic version "1.0.0-rc..1": pre-release has an empty identifier)"},
      {"1.0.0-01", R"(invalid semantic version "1.0.0-01": pre-release identifier "01" has a leading zero)"},
      {"1.0.0-r$",
       R"(invalid semantic version "1.0.0-r$": pre-release identifier "r$" has characters other than [0-9A-Za-z-])"},
      {"1.0.0+", R"(invalid semantic version "1.0.0+": build metadata has an empty identifier)"},
      {"18446744073709551616.0.0",
       R"(invalid semantic version "18446744073709551616.0.0": major number "18446744073709551616" is too large)"},
  };
  for (const auto& c : cases) {
    auto got = VersionCompare(c.text, "1.0.0");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Leading zeros are refused in number parts and in numeric pre-release identifiers, but build
  // metadata allows them, so this comparison succeeds.
  EXPECT_TRUE(VersionCompare("1.0.0+001", "1.0.0")) << "build identifiers may have leading zeros";
}

// Both texts are checked in order: when both are bad the first is named, and when only the second
// is bad, the second is named.
TEST(VersionCompareTest, FirstBadTextIsReported) {
  EXPECT_EQ(VersionCompare("x", "y").error().Text(), R"(invalid semantic version "x": want MAJOR.MINOR.PATCH)");
  EXPECT_EQ(VersionCompare("1.0.0", "y").error().Text(), R"(invalid semantic version "y": want MAJOR.MINOR.PATCH)");
}

// The strict parse keeps pre-release and build identifiers as separate strings, leading zeros of
// build identifiers included, and String() rebuilds the exact input.
TEST(SemverTest, StrictPartsAndText) {
  auto v = Semver::ParseStrict("1.2.3-rc.1+build.005");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Major(), 1u);
  EXPECT_EQ(v->Minor(), 2u);
  EXPECT_EQ(v->Patch(), 3u);
  EXPECT_EQ(v->Prerelease(), (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->Build(), (std::vector<std::string>{"build", "005"}));
  EXPECT_EQ(v->String(), "1.2.3-rc.1+build.005");
}

// Loose parsing normalises its input: it drops a leading v, turns missing minor and patch into 0,
// and accepts a leading zero in a number but prints it away (01.2.3 gives 1.2.3).
TEST(SemverTest, LooseAcceptsVAndMissingParts) {
  struct Case {
    const char* text;
    const char* normal;
  } cases[] = {
      {"1.2", "1.2.0"},       {"v1", "1.0.0"},     {"v2.3.4-beta.1+b", "2.3.4-beta.1+b"},
      {"1.2-rc", "1.2.0-rc"}, {"01.2.3", "1.2.3"},
  };
  for (const auto& c : cases) {
    auto v = Semver::ParseLoose(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->String(), c.normal);
  }
  // Loose parsing still needs a number after v, no trailing dot, at most three numbers, a
  // non-empty pre-release and numeric parts.
  for (const char* bad : {"", "v", "1.", "1.2.3.4", "x1", "1.2.3-", "1.a"}) {
    auto v = Semver::ParseLoose(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Text(), "Invalid Semantic Version");
  }
  // Loose and strict results compare by precedence: "1.2" becomes 1.2.0, which is below 1.2.1 and
  // equal to 1.2.0+x because build metadata is ignored.
  EXPECT_LT(*Semver::ParseLoose("1.2"), *Semver::ParseStrict("1.2.1"));
  EXPECT_EQ(*Semver::ParseLoose("v1.2"), *Semver::ParseStrict("1.2.0+x"));
}

}  // namespace
}  // namespace internal::version
