/*
 * Parses, prints and orders semantic versions. ParseStrict and ParseLoose share SplitParts and
 * SplitDots but accept different texts. The strict form needs exactly MAJOR.MINOR.PATCH without
 * leading zeros and names the problem in its error; the loose form accepts a leading 'v', at most
 * three numbers and leading zeros, and fails with one fixed message. Both keep the given text in
 * original_, while String rebuilds the text from the parsed fields. Compare orders by the numbers
 * and then the pre-release, ignoring build metadata, and VersionCompare applies it to two strictly
 * parsed strings.
 */
#include "internal/version/semver.h"

#include <algorithm>

namespace internal::version {
namespace {

using kit::gerr::Result;

constexpr std::string_view kLooseError = "Invalid Semantic Version";

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always yields at least one piece: "" gives one empty piece, and "a." gives "a" and "", which the
// callers reject as empty.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The error of a strict parse: names the text and what is wrong with it.
std::unexpected<kit::gerr::Error> Invalid(std::string_view text, const std::string& problem) {
  return kit::gerr::Fail("invalid semantic version " + Quote(text) + ": " + problem);
}

// Digits to a number; false on overflow.
bool ToNumber(std::string_view digits, std::uint64_t* out) {
  // The test v > (max - d) / 10 is true exactly when v * 10 + d would exceed 2^64 - 1. So
  // "18446744073709551615" is accepted and "18446744073709551616" fails.
  std::uint64_t v = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Checks a dot-separated identifier list; "" when it is fine, else the problem.
std::string CheckIdentifiers(std::string_view part, const char* what, bool numeric_no_leading_zero,
                             std::vector<std::string>* out) {
  // Appends each identifier to *out as it passes, so on a problem *out holds the identifiers
  // before it. numeric_no_leading_zero rejects "01" but allows "0" and "0a".
  for (std::string_view id : SplitDots(part)) {
    if (id.empty()) return std::string(what) + " has an empty identifier";
    if (!std::all_of(id.begin(), id.end(), IsIdentifierChar)) {
      return std::string(what) + " identifier " + Quote(id) + " has characters other than [0-9A-Za-z-]";
    }
    if (numeric_no_leading_zero && IsDigits(id) && id.size() > 1 && id[0] == '0') {
      return std::string(what) + " identifier " + Quote(id) + " has a leading zero";
    }
    out->emplace_back(id);
  }
  return "";
}

// Splits "core-pre+build" at the first '+' and then the first '-'.
void SplitParts(std::string_view text, std::string_view* core, std::string_view* pre, std::string_view* build,
                bool* has_pre, bool* has_build) {
  // '+' is found first, so a '-' inside build metadata starts no pre-release: "1.0.0+b-1" has
  // build "b-1" and no pre-release, while "1.0.0-rc.1+x" gives core "1.0.0", pre "rc.1" and build
  // "x". A '-' or '+' with nothing after it still sets its flag, and the empty part then fails as
  // an empty identifier.
  size_t plus = text.find('+');
  *has_build = plus != std::string_view::npos;
  *build = *has_build ? text.substr(plus + 1) : std::string_view();
  std::string_view head = text.substr(0, plus);
  size_t dash = head.find('-');
  *has_pre = dash != std::string_view::npos;
  *pre = *has_pre ? head.substr(dash + 1) : std::string_view();
  *core = head.substr(0, dash);
}

// Numeric identifiers as numbers (length first, leading zeros ignored), below
// alphanumeric ones, which compare as bytes.
int CompareIdentifier(std::string_view a, std::string_view b) {
  // Examples: "10" is above "9" by length, "007" equals "7", "1" is below "alpha", and "Beta" is
  // below "alpha" because upper-case bytes sort first. All-zero identifiers strip to empty, so "0"
  // equals "00".
  bool an = IsDigits(a);
  bool bn = IsDigits(b);
  if (an && bn) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (an != bn) {
    return an ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

Result<Semver> Semver::ParseStrict(std::string_view text) {
  // An empty text fails before splitting. "1.2" fails with want MAJOR.MINOR.PATCH, and "v1.2.3"
  // fails on major "v1", because only the loose form drops a 'v'.
  if (text.empty()) return Invalid(text, "empty version");
  std::string_view core, pre, build;
  bool has_pre = false, has_build = false;
  SplitParts(text, &core, &pre, &build, &has_pre, &has_build);

  Semver v;
  v.original_ = std::string(text);
  auto numbers = SplitDots(core);
  if (numbers.size() != 3) return Invalid(text, "want MAJOR.MINOR.PATCH");
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major_, &v.minor_, &v.patch_};
  for (int i = 0; i < 3; ++i) {
    std::string_view n = numbers[static_cast<size_t>(i)];
    if (!IsDigits(n)) return Invalid(text, std::string(kNames[i]) + " number " + Quote(n) + " is not a number");
    if (n.size() > 1 && n[0] == '0') {
      return Invalid(text, std::string(kNames[i]) + " number " + Quote(n) + " has a leading zero");
    }
    if (!ToNumber(n, fields[i])) return Invalid(text, std::string(kNames[i]) + " number " + Quote(n) + " is too large");
  }
  // The leading-zero rule applies to numeric pre-release identifiers only; build metadata may
  // contain "001".
  if (has_pre) {
    if (auto problem = CheckIdentifiers(pre, "pre-release", true, &v.prerelease_); !problem.empty()) {
      return Invalid(text, problem);
    }
  }
  if (has_build) {
    if (auto problem = CheckIdentifiers(build, "build metadata", false, &v.build_); !problem.empty()) {
      return Invalid(text, problem);
    }
  }
  return v;
}

Result<Semver> Semver::ParseLoose(std::string_view text) {
  std::string_view rest = text;
  // Numbers beyond those given keep their default-constructed values. Pre-release identifiers may
  // have leading zeros here. An empty text fails because its one empty number is not digits.
  if (rest.starts_with('v')) rest.remove_prefix(1);
  std::string_view core, pre, build;
  bool has_pre = false, has_build = false;
  SplitParts(rest, &core, &pre, &build, &has_pre, &has_build);

  Semver v;
  v.original_ = std::string(text);
  auto numbers = SplitDots(core);
  if (numbers.size() > 3) return kit::gerr::Fail(std::string(kLooseError));
  std::uint64_t* fields[] = {&v.major_, &v.minor_, &v.patch_};
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (!IsDigits(numbers[i]) || !ToNumber(numbers[i], fields[i])) return kit::gerr::Fail(std::string(kLooseError));
  }
  if ((has_pre && !CheckIdentifiers(pre, "pre-release", false, &v.prerelease_).empty()) ||
      (has_build && !CheckIdentifiers(build, "build metadata", false, &v.build_).empty())) {
    return kit::gerr::Fail(std::string(kLooseError));
  }
  return v;
}

// Built from the parsed fields rather than original_: a loosely parsed "v01.2.3" prints as
// "1.2.3", and build metadata is kept.
std::string Semver::String() const {
  std::string out = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  auto append = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += '.';
      out += ids[i];
    }
  };
  append('-', prerelease_);
  append('+', build_);
  return out;
}

// Returns -1, 0 or 1. A release is above its own pre-releases. Two pre-release lists compare
// identifier by identifier, and when all shared identifiers are equal the shorter list is lower,
// so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0. Build metadata never counts: 1.0.0+a equals
// 1.0.0+b.
int Semver::Compare(const Semver& other) const {
  const std::uint64_t mine[] = {major_, minor_, patch_};
  const std::uint64_t theirs[] = {other.major_, other.minor_, other.patch_};
  for (int i = 0; i < 3; ++i) {
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  }
  if (prerelease_.empty() || other.prerelease_.empty()) {
    if (prerelease_.empty() == other.prerelease_.empty()) return 0;
    return prerelease_.empty() ? 1 : -1;
  }
  const size_t shared = std::min(prerelease_.size(), other.prerelease_.size());
  for (size_t i = 0; i < shared; ++i) {
    if (int c = CompareIdentifier(prerelease_[i], other.prerelease_[i]); c != 0) return c;
  }
  if (prerelease_.size() == other.prerelease_.size()) return 0;
  return prerelease_.size() < other.prerelease_.size() ? -1 : 1;
}

// If either text fails the strict parse, its error is returned; the first text's error comes
// before the second is parsed.
Result<int> VersionCompare(std::string_view a, std::string_view b) {
  auto va = Semver::ParseStrict(a);
  if (!va) return std::unexpected(va.error());
  auto vb = Semver::ParseStrict(b);
  if (!vb) return std::unexpected(vb.error());
  return va->Compare(*vb);
}

}  // namespace internal::version
