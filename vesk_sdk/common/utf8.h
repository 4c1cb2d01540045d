#pragma once
// UTF-8 validation of texts that come from outside (files, replies). Pure
// functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk_sdk::common {

// The offset of the first byte that does not start or continue a well-formed
// UTF-8 sequence (overlong forms, surrogates and code points above U+10FFFF
// are ill-formed), or nothing when the whole text is valid.
std::optional<std::size_t> FirstInvalidUtf8(std::string_view text);

// The length of the well-formed sequence that starts the text (1 for ASCII),
// or 0 when it is ill-formed or cut short.
std::size_t Utf8SequenceLength(std::string_view text);

inline bool IsValidUtf8(std::string_view text) { return !FirstInvalidUtf8(text).has_value(); }

}  // namespace vesk_sdk::common
