/*
 * Checks version constraint parsing and matching: a table of loose versions against constraint
 * texts with the expected answer, and a list of malformed texts with the exact error each
 * produces.
 */
#include "internal/version/constraint.h"

#include <gtest/gtest.h>

namespace internal::version {
namespace {

// One case: a version parsed loosely, a constraint text, and whether Check should accept the
// version.
struct Row {
  const char* version;
  const char* constraint;
  bool want;
};

TEST(Constraints, Table) {
  // Commas join conditions that must all hold, and || separates alternatives. A pre-release
  // version matches only when a condition in the same alternative names a pre-release of the same
  // major.minor.patch, which is why 1.3.0-beta fails >=1.2.0-alpha.
  const Row rows[] = {
      // loose versions
      {"1.2", ">=1.2.0", true},
      {"1.2-beta", ">=1.2.0-alpha", true},
      {"v1.2.3", "=1.2.3", true},
      {"1", "1.0.0", true},
      {"1.2.3+build.7", "1.2.3", true},
      // plain comparisons and their alternative spellings
      {"1.2.3", "!=1.2.3", false},
      {"1.2.4", "> 1.2.3", true},
      {"1.2.3", ">1.2.3", false},
      {"1.2.2", "<1.2.3", true},
      {"1.2.3", "=>1.2.3", true},
      {"1.2.3", "=<1.2.3", true},
      {"1.2.4", "<=1.2.3", false},
      // tilde and caret
      {"1.2.9", "~1.2.3", true},
      {"1.3.0", "~>1.2.3", false},
      {"1.2.2", "~1.2.3", false},
      {"2.0.0", "~1.2", false},
      {"1.9.0", "~1", true},
      {"1.9.0", "^1.2.3", true},
      {"2.0.0", "^1.2.3", false},
      {"0.2.9", "^0.2.3", true},  // major 0 keeps the minor
      {"0.3.0", "^0.2.3", false},
      {"0.9.0", "^0.x", true},
      // wildcards and missing parts
      {"1.2.7", "1.2.x", true},
      {"1.3.0", "1.2.X", false},
      {"1.7.0", "1.*", true},
      {"9.9.9", "*", true},
      {"1.2.7", "!=1.2.x", false},  // "!=" with wildcards excludes the whole range
      {"1.3.0", "!=1.2.*", true},
      {"1.2.9", ">1.2", false},
      {"1.3.0", ">1.2", true},
      {"1.2.9", "<=1.2", true},
      {"1.2.0", "<1.2", false},
      // ranges, alternatives, conjunctions
      {"1.5.0", "1.2 - 2.3", true},
      {"2.3.9", "1.2 - 2.3", true},
      {"2.4.0", "1.2.0 - 2.3.0", false},
      {"3.1.0", "<2.0 || >=3.0, <4", true},
      {"3.1.0", ">=1.0, <3.0 || 4.x", false},
      {"1.1.0", ">= 1.0 , != 1.1.0", false},
      // pre-releases only where an alternative names one of the same release
      {"1.3.0-beta", ">=1.2.0", false},
      {"1.3.0-beta", "*", false},
      {"1.3.0-beta", ">=1.3.0-alpha", true},
      {"1.3.0-beta", ">=1.2.0-alpha", false},
      {"1.3.0-beta", ">=1.3.0-alpha, <1.4", true},
      {"1.3.0-beta", "<1.3.0-beta.2 || >9", true},
      {"1.3.0-alpha.10", ">1.3.0-alpha.9", true},
      {"1.3.0-alpha", "<1.3.0", false},
      {"1.3.0", ">1.3.0-rc.1", true},
      // ... and then sit below their release under wildcard bounds too
      {"1.2.0-beta", ">=1.2.0-alpha, >=1.2", false},
      {"1.2.0-beta", ">=1.2.0-alpha, <1.2", true},
      {"1.2.0-beta", ">=1.2.0-alpha, 1.2", false},
      {"1.2.0-beta", ">=1.2.0-alpha, !=1.2.x", true},
      {"1.2.0-beta", ">=1.2.0-alpha, ~1.2", false},
      {"1.2.0-beta", ">=1.2.0-alpha, ^1.2", false},
      {"1.2.1-beta", ">=1.2.1-alpha, ^1.2", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.version) + " against " + r.constraint);
    // Versions parse loosely, so a leading v, a missing minor or patch, and build metadata are
    // accepted; a parse failure stops the row with its error text.
    auto v = Semver::ParseLoose(r.version);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    auto c = Constraints::Parse(r.constraint);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // For example, 1.2.0-beta against ">=1.2.0-alpha, >=1.2" is false: the pre-release sits below
    // 1.2.0, the bottom of the 1.2 wildcard.
    EXPECT_EQ(c->Check(*v), r.want);
  }
}

TEST(Constraints, ImproperTextsNameTheCondition) {
  // Each error repeats the failing piece. That is only the bad comma-separated condition when the
  // others parse, the whole text when spaces rather than a comma join two conditions, and nothing
  // after a trailing ||.
  const std::pair<const char*, const char*> rows[] = {
      {">=1.2.0, foo", "improper constraint: foo"},
      {">=1.2 <2", "improper constraint: >=1.2 <2"},
      {"==1.2", "improper constraint: ==1.2"},
      {"1.2 ||", "improper constraint: "},
      {">=1.0 - 2.0", "improper constraint: >=1.0 - 2.0"},
      {"1.x-beta", "improper constraint: 1.x-beta"},
      {"~1.2.3-", "improper constraint: ~1.2.3-"},
      {"1.2.3.4", "improper constraint: 1.2.3.4"},
      {">", "improper constraint: >"},
  };
  for (const auto& [text, want] : rows) {
    auto c = Constraints::Parse(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error().Text(), want);
  }
}

}  // namespace
}  // namespace internal::version
