/*
 * Strips space, tab, line feed, carriage return, vertical tab and form feed from both ends of the
 * text and returns a copy.
 */
#include "internal/command/text.h"

namespace internal::command {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-white input stops here, so find_last_not_of below always finds a character; for
  // example, " ab\n" gives b=1, last=2, "ab".
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace internal::command
