/*
 * Parses and checks semantic-version constraints. Parse splits the text on "||" into alternatives
 * and each alternative on "," into conditions, turning "A - B" into two conditions. ParseCondition
 * takes the longest matching operator spelling from kOperators (equal when none matches), and
 * ParseConditionVersion turns the rest into a zero-filled Semver plus the count of leading numeric
 * parts. Check accepts a version when all conditions of any one alternative hold. Condition::Check
 * compares full versions when all three parts are given and number prefixes otherwise.
 */
#include "internal/version/constraint.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/extends/extends.h"

namespace internal::version {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// A string of only blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string> SplitOn(std::string_view s, std::string_view sep) {
  return extends::String{std::string(s)}.Split(sep);
}

bool IsWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

using Op = Constraints::Op;

// Longest spellings first so that ">=" is not read as ">".
constexpr std::array<std::pair<std::string_view, Op>, 11> kOperators{{
    {"!=", Op::kNotEqual},
    {">=", Op::kGreaterEqual},
    {"=>", Op::kGreaterEqual},
    {"<=", Op::kLessEqual},
    {"=<", Op::kLessEqual},
    {"~>", Op::kTilde},
    {">", Op::kGreater},
    {"<", Op::kLess},
    {"=", Op::kEqual},
    {"~", Op::kTilde},
    {"^", Op::kCaret},
}};

// The version of a condition: the numbers before the first wildcard or
// missing part are kept, the rest read as 0; a pre-release needs all three.
std::optional<Constraints::Condition> ParseConditionVersion(std::string_view text, Op op) {
  // A leading 'v' is dropped and the text is split at the first '-' or '+'. For example, "1.x.3"
  // yields parts 1 and version 1.0.0, because the 3 after the wildcard is read as 0; "1.2" yields
  // parts 2 and 1.2.0; "*" yields parts 0 and 0.0.0. Parts that are neither numbers nor wildcards
  // reach ParseLoose unchanged and fail there.
  if (text.starts_with('v')) text.remove_prefix(1);
  const auto suffix_at = text.find_first_of("-+");
  const std::string_view core = text.substr(0, suffix_at);
  const std::string_view suffix = suffix_at == std::string_view::npos ? "" : text.substr(suffix_at);
  const auto numbers = SplitOn(core, ".");
  if (numbers.size() > 3) return std::nullopt;

  Constraints::Condition c;
  c.op = op;
  c.parts = 0;
  std::string normal;
  bool wild = false;
  for (size_t i = 0; i < 3; ++i) {
    wild = wild || i >= numbers.size() || IsWildcard(numbers[i]);
    if (!wild) c.parts = static_cast<int>(i) + 1;
    if (i > 0) normal += '.';
    // Parts after a wildcard count as any part, whatever they say.
    normal += wild ? "0" : std::string(numbers[i]);
  }
  // A pre-release on a wildcard or short version, such as "1.2-beta", is refused; build metadata
  // such as "1.2+b" is not.
  if (suffix.starts_with('-') && c.parts < 3) return std::nullopt;
  auto version = Semver::ParseLoose(normal + std::string(suffix));
  if (!version) return std::nullopt;
  c.version = std::move(*version);
  return c;
}

std::optional<Constraints::Condition> ParseCondition(std::string_view text) {
  text = Trim(text);
  Op op = Op::kEqual;
  for (const auto& [spelling, candidate] : kOperators) {
    if (text.starts_with(spelling)) {
      op = candidate;
      text = Trim(text.substr(spelling.size()));
      break;
    }
  }
  // Blanks may follow an operator, but the version itself may not contain any. So ">= 1.2" parses,
  // while ">=1.2 <2" does not, because separate conditions need a comma.
  if (text.empty() || text.find_first_of(kBlanks) != std::string_view::npos) return std::nullopt;
  return ParseConditionVersion(text, op);
}

// The first `parts` numbers of a version, the rest as zero.
std::tuple<uint64_t, uint64_t, uint64_t> Prefix(const Semver& v, int parts) {
  // For example, Prefix(1.2.3, 2) is (1, 2, 0); the tuples then compare in order, major first.
  return {parts > 0 ? v.Major() : 0, parts > 1 ? v.Minor() : 0, parts > 2 ? v.Patch() : 0};
}

}  // namespace

// With all three parts given: "~1.2.3" admits 1.2.9 but not 1.3.0; "^1.2.3" admits 1.9.0 but not
// 2.0.0; "^0.2.3" admits 0.2.9 but not 0.3.0.
bool Constraints::Condition::Check(const Semver& v) const {
  if (parts == 3) {
    const int cmp = v.Compare(version);
    const bool same_major = v.Major() == version.Major();
    const bool same_minor = same_major && v.Minor() == version.Minor();
    switch (op) {
      case Op::kEqual: return cmp == 0;
      case Op::kNotEqual: return cmp != 0;
      case Op::kGreater: return cmp > 0;
      case Op::kLess: return cmp < 0;
      case Op::kGreaterEqual: return cmp >= 0;
      case Op::kLessEqual: return cmp <= 0;
      case Op::kTilde: return cmp >= 0 && same_minor;
      case Op::kCaret: return cmp >= 0 && (version.Major() == 0 ? same_minor : same_major);
    }
    return false;
  }
  // Wildcard forms: upper bounds compare the given parts only. Lower bounds
  // compare by precedence with the zero-filled version, as the full form does,
  // so that a pre-release (admitted by its alternative, Constraints::Check)
  // sits below its release: 1.2.0-beta is "<1.2", not ">=1.2" nor "1.2".
  const auto mine = Prefix(v, parts);
  const auto theirs = Prefix(version, parts);
  const bool from_bound = v.Compare(version) >= 0;
  switch (op) {
    case Op::kEqual:
    case Op::kTilde: return mine == theirs && from_bound;  // "1.2" and "~1.2": 1.2.*; "~1": 1.*
    case Op::kNotEqual: return !(mine == theirs && from_bound);
    case Op::kGreater: return mine > theirs;  // ">1.2": 1.3.0 and up
    case Op::kLess: return !from_bound;       // "<1.2": below 1.2.0
    case Op::kGreaterEqual: return from_bound;
    case Op::kLessEqual: return mine <= theirs;  // "<=1.2": up to every 1.2.*
    case Op::kCaret:
      // "^1.x": 1.*; "^0.2": 0.2.*; "^0" and "^0.x": 0.*
      if (parts == 0) return true;
      // A bare "^*" (parts 0) admits every version before this test is reached. "^0.x" has parts
      // 1, so its minor is never compared and it admits all of 0.*.
      if (v.Major() != version.Major()) return false;
      if (version.Major() == 0 && parts >= 2 && v.Minor() != version.Minor()) return false;
      return from_bound;
  }
  return false;
}

// A condition that fails to parse fails the whole text. A range needs a bare version (or "=") on
// each side and becomes a ">=" and a "<=" condition. With wildcards the upper side covers its
// whole range, so "1.2 - 1.4" admits 1.4.7.
kit::gerr::Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints out;
  for (std::string_view alternative : SplitOn(text, "||")) {
    std::vector<Condition> conditions;
    for (std::string_view piece : SplitOn(alternative, ",")) {
      const std::string_view condition = Trim(piece);
      auto improper = [&] { return kit::gerr::Fail("improper constraint: " + std::string(condition)); };
      // "A - B": the hyphen with blanks around it.
      if (auto dash = condition.find(" - "); dash != std::string_view::npos) {
        auto low = ParseCondition(condition.substr(0, dash));
        auto high = ParseCondition(condition.substr(dash + 3));
        if (!low || !high || low->op != Op::kEqual || high->op != Op::kEqual) return improper();
        low->op = Op::kGreaterEqual;
        high->op = Op::kLessEqual;
        conditions.push_back(std::move(*low));
        conditions.push_back(std::move(*high));
        continue;
      }
      auto c = ParseCondition(condition);
      if (!c) return improper();
      conditions.push_back(std::move(*c));
    }
    out.alternatives_.push_back(std::move(conditions));
  }
  return out;
}

// Alternatives are tried in order and the first one that holds wins; an empty list of alternatives
// matches nothing. A pre-release version skips any alternative without a full-version pre-release
// condition on its own major.minor.patch. For example, "1.3.0-beta" is tried only against
// alternatives such as ">=1.3.0-alpha", which it then passes because beta sorts after alpha.
bool Constraints::Check(const Semver& v) const {
  for (const auto& conditions : alternatives_) {
    if (!v.Prerelease().empty()) {
      const bool names_it = std::ranges::any_of(conditions, [&](const Condition& c) {
        return c.parts == 3 && !c.version.Prerelease().empty() && Prefix(c.version, 3) == Prefix(v, 3);
      });
      if (!names_it) continue;
    }
    if (std::ranges::all_of(conditions, [&](const Condition& c) { return c.Check(v); })) return true;
  }
  return false;
}

}  // namespace internal::version
