/*
 * Scans the text once and counts open brackets outside strings, so a text nested too deep is
 * refused before the parser recurses into it.
 */
#include "kit/jsonx/jsonx.h"

namespace kit::jsonx {

kit::gerr::Result<void> CheckDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character is never a quote that ends the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Only opening brackets are checked: with max_depth 2, "[[[" fails at offset 2, the third
      // bracket.
      if (++depth > max_depth) {
        return kit::gerr::Fail("JSON nested more than " + std::to_string(max_depth) + " levels deep at offset " +
                               std::to_string(i));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace kit::jsonx
