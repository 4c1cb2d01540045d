#pragma once
// A block of progress lines (download bars, the hosts of a deployment phase)
// redrawn where it stands on a terminal: each Show moves the cursor back to
// the block's first line and writes the new state over the old one, so a
// phase is one block however often it changes. The caller decides whether
// the output is a terminal; into a pipe or a file it keeps appending lines
// and never uses a ProgressBlock.
//
// The block counts the terminal rows its lines take (wide characters count
// twice, a line longer than the terminal wraps), so a long error line does
// not leave a copy of the block behind. Nothing else may write to the stream
// while a block is open; Close it first.
//
// A ProgressBlock is used by one thread.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tools::road {

class ProgressBlock {
 public:
  // `columns` answers the terminal's current width (asked at every Show, so a
  // resized terminal is followed); `indent` goes before every line.
  ProgressBlock(std::ostream* out, std::function<int()> columns, std::string indent);

  // Shows `lines` as the block's state: the first Show after Close writes a
  // new block below what is on the screen, later ones overwrite it.
  void Show(const std::vector<std::string>& lines);
  // Leaves the block as it stands; the next Show starts a new one.
  void Close() { rows_ = 0; }
  bool Open() const { return rows_ > 0; }

 private:
  std::ostream* out_;
  std::function<int()> columns_;
  std::string indent_;
  int rows_ = 0;  // terminal rows the open block takes; 0: none open
};

// The number of terminal columns `text` (UTF-8) takes: East Asian wide and
// full-width characters count two, other characters one.
int DisplayWidth(std::string_view text);

// The width of the terminal on `fd`, 80 when it cannot be asked.
int TerminalColumns(int fd);

}  // namespace tools::road
