#pragma once
// Semantic-version constraints as package files write them in their
// dependency rows; they are checked against versions read with
// Semver::ParseLoose.
//
// Constraint: alternatives separated by "||" (any must hold); conditions within
// an alternative separated by "," (all must hold); "A - B" (spaces around the
// hyphen) stands for ">= A, <= B". A condition is an operator and a version:
//   "" "="     equal; with wildcards, same as "~"
//   "!="       not equal (with wildcards: outside that range)
//   ">" "<" ">=" "=>" "<=" "=<"
//   "~" "~>"   same major and minor, not lower (same major when minor is missing)
//   "^"        same major, not lower; on major 0, same major and minor
// The version of a condition may use "x", "X" or "*" for a missing or any part,
// e.g. "1.2.x", "1.*", "*"; a missing part counts as any part.
//
// Pre-releases: a version with a pre-release satisfies an alternative only when
// one of its conditions itself names a pre-release of the same
// major.minor.patch (so "1.3.0-beta" does not satisfy ">=1.2.0", but does
// satisfy ">=1.3.0-alpha").
//
// Values are immutable and may be shared between threads.

#include <string_view>
#include <vector>

#include "internal/version/semver.h"
#include "kit/gerr/error.h"

namespace internal::version {

class Constraints {
 public:
  // Fails with "improper constraint: <condition>" naming the offending part.
  static kit::gerr::Result<Constraints> Parse(std::string_view text);

  bool Check(const Semver& version) const;

  enum class Op { kEqual, kNotEqual, kGreater, kLess, kGreaterEqual, kLessEqual, kTilde, kCaret };

  // One condition: an operator and a version whose trailing parts may be
  // wildcards (`parts` counts the parts given as numbers: 0 for "*", 3 when
  // all are numbers).
  struct Condition {
    Op op = Op::kEqual;
    Semver version;  // wildcard and missing parts as 0
    int parts = 3;
    bool Check(const Semver& v) const;
  };

 private:
  std::vector<std::vector<Condition>> alternatives_;
};

}  // namespace internal::version
