#include "tools/road/progress_block.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace tools::road {
namespace {

// Erases from the cursor to the end of the screen (VT100).
constexpr std::string_view kClearBelow = "\x1b[J";

bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0xa4cf) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
         (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd);
}

// Rows a line of `width` columns takes: at least one; a line exactly as wide
// as the terminal still takes one (the cursor waits at its end).
int Rows(int width, int columns) { return width <= columns ? 1 : (width + columns - 1) / columns; }

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0x7f >> len));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    width += Wide(c) ? 2 : 1;
    i += len;
  }
  return width;
}

int TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

ProgressBlock::ProgressBlock(std::ostream* out, std::function<int()> columns, std::string indent)
    : out_(out), columns_(std::move(columns)), indent_(std::move(indent)) {}

void ProgressBlock::Show(const std::vector<std::string>& lines) {
  if (out_ == nullptr) return;
  const int columns = std::max(1, columns_ ? columns_() : 80);
  std::string text;
  // Back to the first row of the block, which is the last thing on the
  // screen: erasing from there clears every row of the old state (the wrapped
  // ones too) before the new one is written.
  if (rows_ > 0) text += "\r\x1b[" + std::to_string(rows_) + "A" + std::string(kClearBelow);
  int rows = 0;
  for (const std::string& line : lines) {
    const std::string shown = indent_ + line;
    text += shown;
    text += "\n";
    rows += Rows(DisplayWidth(shown), columns);
  }
  rows_ = rows;
  *out_ << text << std::flush;
}

}  // namespace tools::road
