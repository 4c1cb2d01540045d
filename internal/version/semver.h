#pragma once
// Semantic versions (Semantic Versioning 2.0.0): parsing and precedence.
//
//   ParseStrict("1.2.3-rc.1+build.5")  MAJOR.MINOR.PATCH exactly, no "v",
//                                      no leading zeros in numeric parts
//   ParseLoose("v1.2")                 optional "v", minor and patch optional
//                                      (missing parts are 0)
//
// Values are immutable and safe to share between threads.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::version {

class Semver {
 public:
  static kit::gerr::Result<Semver> ParseStrict(std::string_view text);
  // Fails with "Invalid Semantic Version" for anything it cannot read.
  static kit::gerr::Result<Semver> ParseLoose(std::string_view text);

  std::uint64_t Major() const { return major_; }
  std::uint64_t Minor() const { return minor_; }
  std::uint64_t Patch() const { return patch_; }
  // Dot-separated identifiers; empty when there is none.
  const std::vector<std::string>& Prerelease() const { return prerelease_; }
  const std::vector<std::string>& Build() const { return build_; }
  // The text as parsed.
  const std::string& Original() const { return original_; }
  // "MAJOR.MINOR.PATCH[-pre][+build]"
  std::string String() const;

  // -1, 0 or 1 by precedence: build parts are ignored, a pre-release is lower
  // than its release, numeric identifiers compare as numbers and below
  // alphanumeric ones, a shorter identifier list is lower when all shared ones
  // are equal.
  int Compare(const Semver& other) const;
  std::strong_ordering operator<=>(const Semver& other) const { return Compare(other) <=> 0; }
  bool operator==(const Semver& other) const { return Compare(other) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> prerelease_;
  std::vector<std::string> build_;
  std::string original_;
};

// a compared with b, both parsed strictly: -1, 0 or 1. When a does not parse,
// a's error; otherwise when b does not parse, b's error.
kit::gerr::Result<int> VersionCompare(std::string_view a, std::string_view b);

}  // namespace internal::version
