#pragma once
// Log lines are one line each, with TAB between their fields: a byte below
// 0x20 or DEL that came from a request (an id, a path, a name) would let a
// client break a line, forge one, or shift its fields. Such bytes are written
// as "\xNN"; every other byte (UTF-8 included) stays as it is.

#include <string>
#include <string_view>

namespace slog {

// `text` with each control byte written as "\xNN".
std::string EscapeControl(std::string_view text);

// Appends EscapeControl(text) to `out`.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace slog
