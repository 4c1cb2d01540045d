/*
 * Implements the text, list and JSON helpers of the header. Where text must be stepped through
 * character by character (Split with an empty separator, MatchAllString after an empty match),
 * Utf8Length gives the width of each UTF-8 character so none is cut in half. JoinN builds on
 * StringArraySlice and Join.
 */
#include "internal/extends/extends.h"

#include <re2/re2.h>

#include <cmath>

namespace internal::extends {
namespace {

// Length of the UTF-8 sequence starting at text[pos] (1 for a stray byte).
size_t Utf8Length(std::string_view text, size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte's high bits choose the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4, anything else 1.
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text, or with a following byte that is not 10xxxxxx,
  // counts as one stray byte.
  if (pos + len > text.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xc0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

kit::gerr::Result<void> CheckEncodable(const nlohmann::json& j) {
  // Iterative: a document nested deeper than the stack allows is still checked.
  std::vector<const nlohmann::json*> pending{&j};
  while (!pending.empty()) {
    const nlohmann::json* node = pending.back();
    pending.pop_back();
    // Only floating values can be NaN or infinite; integers, strings and other scalars pass
    // without a check.
    if (node->is_number_float()) {
      const double v = node->get<double>();
      if (std::isnan(v)) return kit::gerr::Fail("json: unsupported value: NaN");
      if (std::isinf(v))
        return kit::gerr::Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    } else if (node->is_structured()) {
      for (const auto& child : *node) pending.push_back(&child);
    }
  }
  return {};
}

std::string String::Join(const std::vector<std::string>& list) const {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += val;
    out += list[i];
  }
  return out;
}

std::vector<std::string> String::Split(std::string_view sep) const {
  std::vector<std::string> out;
  std::string_view rest = val;
  // An empty separator gives one element per character, so an empty text gives an empty list,
  // unlike the one-element result of the loop below.
  if (sep.empty()) {
    for (size_t pos = 0; pos < rest.size();) {
      size_t len = Utf8Length(rest, pos);
      out.emplace_back(rest.substr(pos, len));
      pos += len;
    }
    return out;
  }
  for (;;) {
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + sep.size());
  }
  // The text after the last separator is always kept: "a,,b" split at "," gives {"a", "", "b"},
  // and "a," gives {"a", ""}.
  out.emplace_back(rest);
  return out;
}

kit::gerr::Result<std::string> String::JoinN(const std::vector<std::string>& list, int n,
                                             std::string_view outer) const {
  auto chunks = StringArraySlice(list, n);
  if (!chunks) return std::unexpected(chunks.error());
  std::vector<std::string> joined;
  joined.reserve(chunks->size());
  for (const auto& chunk : *chunks) joined.push_back(Join(chunk));
  return String{std::string(outer)}.Join(joined);
}

kit::gerr::Result<std::vector<std::vector<std::string>>> StringArraySlice(const std::vector<std::string>& list, int n) {
  if (n < 1) return kit::gerr::Fail("chunk size must be at least 1, got " + std::to_string(n));
  std::vector<std::vector<std::string>> out;
  const size_t size = static_cast<size_t>(n);
  for (size_t start = 0; start < list.size(); start += size) {
    size_t end = std::min(list.size(), start + size);
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(start),
                     list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // An empty list gives one empty chunk rather than none, so the result never has zero chunks.
  if (out.empty()) out.emplace_back();
  return out;
}

std::string ListInWords(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // The last pair is joined with " and ", earlier ones with ", ": {a, b, c} gives "a, b and c".
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

bool InArray(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

kit::gerr::Result<std::vector<std::string>> MatchAllString(std::string_view text, std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re.ok()) return kit::gerr::Fail("invalid regular expression " + std::string(expression) + ": " + re.error());
  if (re.NumberOfCapturingGroups() < 1) {
    return kit::gerr::Fail("regular expression " + std::string(expression) + " has no capturing group");
  }

  std::vector<std::string> out;
  const re2::StringPiece subject(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  size_t previous_end = std::string_view::npos;
  // The <= lets an empty match at the very end of the text be found; the empty-match step below
  // moves pos past the end to stop.
  while (pos <= text.size()) {
    if (!re.Match(subject, pos, text.size(), RE2::UNANCHORED, groups, 2)) break;
    const size_t start = static_cast<size_t>(groups[0].data() - subject.data());
    const size_t end = start + groups[0].size();
    bool accept = true;
    if (end == start) {
      // An empty match right after the previous match is not a match of its own.
      accept = start != previous_end;
      // After an empty match the search moves one whole character on, so it cannot stay in place.
      // With (a*) on "baa": the empty match at 0 is kept, "aa" at 1..3 is kept, then the empty
      // match at 3 touches that match's end and is dropped, giving {"", "aa"}.
      pos = start < text.size() ? start + Utf8Length(text, start) : text.size() + 1;
    } else {
      pos = end;
    }
    previous_end = end;
    if (accept)
      out.emplace_back(groups[1].data() == nullptr ? std::string() : std::string(groups[1].data(), groups[1].size()));
  }
  return out;
}

}  // namespace internal::extends
