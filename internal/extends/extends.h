#pragma once
// Text, list and JSON helpers. Stateless; safe for concurrent use.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::extends {

// `val` is the separator of Join/JoinN, or the text that Split cuts.
struct String {
  std::string val;

  // The texts joined with `val` between neighbours; "" for an empty list.
  std::string Join(const std::vector<std::string>& list) const;
  // `val` cut at every occurrence of `sep`; a text without it gives one element.
  // An empty `sep` cuts between UTF-8 characters.
  std::vector<std::string> Split(std::string_view sep) const;
  // Chunks of n (StringArraySlice), each joined with `val`, the chunks joined
  // with `outer`: {a,b,c,d,e}, 2, ";" with val "," gives "a,b;c,d;e".
  kit::gerr::Result<std::string> JoinN(const std::vector<std::string>& list, int n, std::string_view outer) const;
};

// Consecutive chunks of n elements, the last one shorter; an empty list gives
// one empty chunk. n below 1 is refused.
kit::gerr::Result<std::vector<std::vector<std::string>>> StringArraySlice(const std::vector<std::string>& list, int n);

// The words as an English list: "a", "a and b", "a, b and c"; "" for none.
std::string ListInWords(const std::vector<std::string>& words);

// True when an element equals `text` byte for byte.
bool InArray(const std::vector<std::string>& list, std::string_view text);

// The values ordered by ascending byte order of their keys.
template <class Map>
std::vector<typename Map::mapped_type> MapToArray(const Map& map) {
  std::vector<std::pair<std::string_view, const typename Map::mapped_type*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, value] : map) entries.emplace_back(key, &value);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<typename Map::mapped_type> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(*entry.second);
  return out;
}

// JSON has no NaN or infinity (nlohmann would write null and succeed): the
// first such number in `j` fails with "json: unsupported value: NaN" (or +Inf,
// -Inf).
kit::gerr::Result<void> CheckEncodable(const nlohmann::json& j);

// The value's compact JSON text (through its nlohmann to_json). Text that is not
// UTF-8 is written with U+FFFD in its place; NaN and infinities are refused.
template <class T>
kit::gerr::Result<std::string> StructToJson(const T& value) {
  try {
    nlohmann::json j = value;
    if (auto ok = CheckEncodable(j); !ok) return std::unexpected(ok.error());
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return kit::gerr::Fail(e.what());
  }
}

// Encodes `src` as JSON and decodes that onto `dst`: only what the JSON form
// carries is copied. The first encoding or decoding error is returned (NaN and
// infinities, which JSON cannot carry, among them); `dst` is then unchanged or
// partly decoded.
template <class S, class D>
kit::gerr::Result<void> DeepCopy(const S& src, D& dst) {
  try {
    nlohmann::json j = src;
    if (auto ok = CheckEncodable(j); !ok) return ok;
    j.get_to(dst);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return kit::gerr::Fail(e.what());
  }
}

// For every non-overlapping match of `expression` in `text`, in order, the text
// of its first capturing group ("" when that group took no part in the match).
// Regular-expression syntax as RE2 reads it ((?P<name>...), (?i), \z, ...). An
// expression that does not compile or has no capturing group is an error.
kit::gerr::Result<std::vector<std::string>> MatchAllString(std::string_view text, std::string_view expression);

}  // namespace internal::extends
