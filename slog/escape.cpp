/*
 * Copies text byte by byte, writing each byte below 0x20 and DEL as a backslash, 'x' and two
 * lowercase hex digits, so a tab becomes "\x09".
 */
#include "slog/escape.h"

namespace slog {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace slog
