#pragma once
// Escaping of the text written into log lines (the application log, the
// access log, the trace file): each entry is one line, with separators
// between its fields, read on terminals and in viewers. Text that came from a request (an id, a path, a
// header, a JSON value) may carry what would let a client break a line, forge
// one, shift its fields, drive the reader's terminal or reorder what the
// reader sees:
//   - a byte below 0x20 or DEL;
//   - a byte that is not part of well-formed UTF-8 (each terminal decodes it
//     its own way; 0x9b alone is a terminal's control sequence introducer);
//   - a C1 control, U+0080 to U+009F;
//   - the line and paragraph separators U+2028 and U+2029;
//   - a bidirectional control: the marks U+061C, U+200E and U+200F, the
//     embeddings and overrides U+202A to U+202E, the isolates U+2066 to U+2069.
// Each byte of such a character is written as "\xNN"; every other byte
// stays as it is, so well-formed UTF-8 text (Chinese included) reads as
// written.
//
// Functions of their arguments alone: safe to call from any thread.

#include <string>
#include <string_view>

namespace kit::escape {

// `text` with each byte of a hostile character written as "\xNN".
std::string EscapeControl(std::string_view text);

// Appends EscapeControl(text) to `out`.
void AppendEscaped(std::string& out, std::string_view text);

// Appends the JSON text `json` to `out` with each hostile character written
// as a JSON escape "\uXXXX" (a byte that is not UTF-8 as "\ufffd"), so that
// the text stays JSON that reads as it did. Outside strings JSON holds none.
void AppendEscapedJson(std::string& out, std::string_view json);

}  // namespace kit::escape
