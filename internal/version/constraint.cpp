#include "internal/version/constraint.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

namespace internal::version {

namespace {

constexpr std::string_view kInvalidVersion = "Invalid Semantic Version";
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

bool IsDigits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); }

std::optional<uint64_t> Number(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool SplitIdentifiers(std::string_view s, std::vector<std::string>& out) {
  for (std::string_view id : SplitOn(s, ".")) {
    if (id.empty()) return false;
    if (!std::ranges::all_of(id, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        })) {
      return false;
    }
    out.emplace_back(id);
  }
  return true;
}

int CompareIdentifier(const std::string& a, const std::string& b) {
  const bool an = IsDigits(a), bn = IsDigits(b);
  if (an && bn) {
    // Numerically, without overflow: strip leading zeros, then longer is larger.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
    while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers are lower
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A version whose trailing parts may be wildcards; `parts` counts the numbers
// given before the first wildcard or missing part.
struct PartialVersion {
  LooseVersion version;
  int parts = 0;
};

bool IsWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

// The version syntax shared by versions and conditions; wildcards only when
// `allow_wildcards`.
std::optional<PartialVersion> ParseVersion(std::string_view text, bool allow_wildcards) {
  PartialVersion out;
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::string_view core = text;
  std::string_view build, pre;
  bool has_build = false, has_pre = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto numbers = SplitOn(core, ".");
  if (numbers.size() > 3) return std::nullopt;
  std::array<uint64_t*, 3> fields{&out.version.Major, &out.version.Minor, &out.version.Patch};
  bool wild = false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (allow_wildcards && IsWildcard(numbers[i])) {
      wild = true;  // later parts count as any part, whatever they say
      continue;
    }
    auto n = Number(numbers[i]);
    if (!n) return std::nullopt;
    if (!wild) {
      *fields[i] = *n;
      out.parts = static_cast<int>(i) + 1;
    }
  }
  if (has_pre && (out.parts < 3 || !SplitIdentifiers(pre, out.version.Prerelease))) return std::nullopt;
  if (has_build) {
    std::vector<std::string> ids;
    if (!SplitIdentifiers(build, ids)) return std::nullopt;
    out.version.Build = std::string(build);
  }
  if (!allow_wildcards) out.parts = 3;  // missing parts of a version count as 0
  return out;
}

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

std::optional<Constraints::Condition> ParseCondition(std::string_view text) {
  text = Trim(text);
  Constraints::Condition c;
  for (const auto& [spelling, op] : kOperators) {
    if (text.starts_with(spelling)) {
      c.op = op;
      text = Trim(text.substr(spelling.size()));
      break;
    }
  }
  if (text.empty() || text.find_first_of(kBlanks) != std::string_view::npos) return std::nullopt;
  auto v = ParseVersion(text, true);
  if (!v) return std::nullopt;
  c.version = std::move(v->version);
  c.parts = v->parts;
  return c;
}

// The first `parts` numbers of a version, the rest as zero.
std::tuple<uint64_t, uint64_t, uint64_t> Prefix(const LooseVersion& v, int parts) {
  return {parts > 0 ? v.Major : 0, parts > 1 ? v.Minor : 0, parts > 2 ? v.Patch : 0};
}

}  // namespace

int LooseVersion::Compare(const LooseVersion& o) const {
  if (int c = Sign(std::tie(Major, Minor, Patch), std::tie(o.Major, o.Minor, o.Patch)); c != 0) return c;
  if (Prerelease.empty() || o.Prerelease.empty()) return Sign(Prerelease.empty(), o.Prerelease.empty());
  for (size_t i = 0; i < Prerelease.size() && i < o.Prerelease.size(); ++i) {
    if (int c = CompareIdentifier(Prerelease[i], o.Prerelease[i]); c != 0) return c;
  }
  return Sign(Prerelease.size(), o.Prerelease.size());
}

kit::gerr::Result<LooseVersion> ParseLooseVersion(std::string_view text) {
  auto v = ParseVersion(text, false);
  if (!v) return kit::gerr::Fail(std::string(kInvalidVersion));
  return std::move(v->version);
}

bool Constraints::Condition::Check(const LooseVersion& v) const {
  if (parts == 3) {
    const int cmp = v.Compare(version);
    switch (op) {
      case Op::kEqual: return cmp == 0;
      case Op::kNotEqual: return cmp != 0;
      case Op::kGreater: return cmp > 0;
      case Op::kLess: return cmp < 0;
      case Op::kGreaterEqual: return cmp >= 0;
      case Op::kLessEqual: return cmp <= 0;
      case Op::kTilde: return cmp >= 0 && v.Major == version.Major && v.Minor == version.Minor;
      case Op::kCaret:
        return cmp >= 0 && v.Major == version.Major && (version.Major != 0 || v.Minor == version.Minor);
    }
    return false;
  }
  // Wildcard forms compare the given parts only; pre-releases are settled by
  // the alternative (Constraints::Check).
  const auto mine = Prefix(v, parts);
  const auto theirs = Prefix(version, parts);
  const auto full = std::tie(v.Major, v.Minor, v.Patch);
  switch (op) {
    case Op::kEqual:
    case Op::kTilde: return mine == theirs;  // "1.2" and "~1.2": 1.2.*; "~1": 1.*
    case Op::kNotEqual: return mine != theirs;
    case Op::kGreater: return mine > theirs;    // ">1.2": 1.3.0 and up
    case Op::kLess: return full < theirs;       // "<1.2": below 1.2.0
    case Op::kGreaterEqual: return full >= theirs;
    case Op::kLessEqual: return mine <= theirs;  // "<=1.2": up to every 1.2.*
    case Op::kCaret:
      // "^1.x": 1.*; "^0.2": 0.2.*; "^0" and "^0.x": 0.*
      if (parts == 0) return true;
      if (v.Major != version.Major) return false;
      if (version.Major == 0 && parts >= 2) return v.Minor == version.Minor && full >= theirs;
      return full >= theirs;
  }
  return false;
}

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

bool Constraints::Check(const LooseVersion& v) const {
  for (const auto& conditions : alternatives_) {
    if (!v.Prerelease.empty()) {
      const bool names_it = std::ranges::any_of(conditions, [&](const Condition& c) {
        return c.parts == 3 && !c.version.Prerelease.empty() && c.version.Major == v.Major &&
               c.version.Minor == v.Minor && c.version.Patch == v.Patch;
      });
      if (!names_it) continue;
    }
    if (std::ranges::all_of(conditions, [&](const Condition& c) { return c.Check(v); })) return true;
  }
  return false;
}

}  // namespace internal::version
