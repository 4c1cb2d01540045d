#pragma once
// Parsing of JSON text that comes from outside (repository replies, request
// bodies, host reports, the feedback file): a text nested deeper than
// kMaxDepth is refused before it is parsed, so no later copy, conversion or
// dump of the value can recurse without bound. Errors are values; nothing
// throws. Safe to call from any thread.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace kit::jsonx {

// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxDepth = 100;

// Fails when objects and arrays in `text` nest deeper than `max_depth`
// (brackets inside strings do not count). Says nothing else about validity.
kit::gerr::Result<void> CheckDepth(std::string_view text, int max_depth = kMaxDepth);

// CheckDepth, then the parse. The error text is the parser's message.
template <class Json = nlohmann::json>
kit::gerr::Result<Json> Parse(std::string_view text) {
  if (auto deep = CheckDepth(text); !deep) return std::unexpected(deep.error());
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Not only parse_error: a number beyond double range ("1e400") throws out_of_range.
    return kit::gerr::Fail(e.what());
  }
}

}  // namespace kit::jsonx
