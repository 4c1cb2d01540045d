// The road's progress display against a scripted merixd: on a terminal each
// download poll and each deployment phase redraws one block where it stands;
// into a pipe every change is appended as lines. What a terminal shows is
// checked on a small screen model that follows the control sequences the road
// writes (cursor up, erase line, erase below), with line wrapping.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/http/engine.h"
#include "tests/testing/serving.h"
#include "tools/road/progress_block.h"
#include "tools/road/road.h"

namespace tools::road {
namespace {

// A terminal `columns` wide that never scrolls off: the rows written so far.
class Screen {
 public:
  explicit Screen(int columns) : columns_(columns) {}

  // Walks the text once. An ESC [ sequence goes to Control, a newline moves to column 0 of the
  // next row, a carriage return only resets the column, and every other character goes to Put as
  // one whole UTF-8 character.
  void Feed(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
        // The sequence ends at the first of these letters. Only A, K and J are accepted by
        // Control, so any other letter still ends the sequence but then fails the test.
        size_t end = text.find_first_of("ABCDHJKm", i + 2);
        if (end == std::string_view::npos) throw std::runtime_error("unterminated control sequence");
        // The argument is the text between the bracket and the letter, for example "2" in ESC [2A.
        Control(text[end], std::string(text.substr(i + 2, end - i - 2)));
        i = end + 1;
      } else if (text[i] == '\n') {
        // A newline only moves the cursor and writes nothing, so a row stays unchanged until
        // something is written on it.
        ++row_;
        col_ = 0;
        ++i;
      } else if (text[i] == '\r') {
        col_ = 0;
        ++i;
      } else {
        const auto b = static_cast<unsigned char>(text[i]);
        // The character's byte count comes from its lead byte: below 0x80 it is 1, 110xxxxx gives
        // 2, 1110xxxx gives 3 and anything else gives 4. For example 0xE6 >> 4 is 0xe, so the
        // character takes 3 bytes, as the CJK text in the scripts does.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : 4;
        Put(std::string(text.substr(i, len)));
        i += len;
      }
    }
  }

  // The rows with their trailing blanks dropped, empty rows at the end left out.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& cells : rows_) {
      std::string row;
      // A wide character's second cell holds an empty string, so it adds nothing and the character
      // appears once.
      for (const auto& c : cells) row += c.empty() ? "" : c;
      while (!row.empty() && row.back() == ' ') row.pop_back();
      out.push_back(row);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

 private:
  // Grows the screen to reach row r and pads that row to `columns` cells of one space, so any
  // column below `columns` can be written.
  std::vector<std::string>& Row(int r) {
    if (static_cast<int>(rows_.size()) <= r) rows_.resize(r + 1);
    auto& row = rows_[r];
    if (static_cast<int>(row.size()) < columns_) row.resize(columns_, " ");
    return row;
  }

  void Put(const std::string& ch) {
    // The wrap happens only when the next character would not fit. A line exactly `columns` wide
    // leaves col_ at `columns`, and its newline then moves down one row with no blank row between.
    // On a 40-column screen with col_ at 39, a width-2 character gives 41 > 40, so it starts the
    // next row.
    const int width = DisplayWidth(ch);
    if (col_ + width > columns_) {  // wraps before the character
      ++row_;
      col_ = 0;
    }
    auto& row = Row(row_);
    row[col_] = ch;
    // The cell after a wide character is emptied so that Rows does not print a space inside it.
    if (width == 2) row[col_ + 1] = "";
    col_ += width;
  }

  void Control(char op, const std::string& arg) {
    // A missing count means 1, as in ESC [A.
    const int n = arg.empty() ? 1 : std::stoi(arg);
    switch (op) {
      // Cursor up is clamped at the top row, as a terminal that never scrolls off would do.
      case 'A': row_ = std::max(0, row_ - n); break;
      case 'K':
        // Only the whole-line erase ESC [2K clears anything. Any other K argument leaves the row
        // as it is.
        if (arg == "2") Row(row_).assign(columns_, " ");
        break;
      case 'J':
        // Erase below blanks the rest of the current row from the cursor, then drops every row
        // under it. The argument is not looked at.
        for (int c = col_; c < columns_; ++c) Row(row_)[c] = " ";
        if (static_cast<int>(rows_.size()) > row_ + 1) rows_.resize(row_ + 1);
        break;
      default: throw std::runtime_error(std::string("control sequence not expected: ") + op);
    }
  }

  int columns_;
  int row_ = 0, col_ = 0;
  // Each row is a vector of cells, each cell one UTF-8 character, so wide characters and bytes
  // never get mixed up.
  std::vector<std::vector<std::string>> rows_;
};

// merixd's two progress calls, answering the scripted replies in turn (the
// last one again once they run out).
class ScriptedMerixd {
 public:
  // Both handlers are registered before the server starts, so no request can arrive at an engine
  // with no routes.
  ScriptedMerixd(std::vector<Json> downloads, std::vector<Json> runner)
      : downloads_(downloads.begin(), downloads.end()), runner_(runner.begin(), runner.end()) {
    engine_.Handle("GET", "/creator/c1/downloader/d1", "Downloader",
                   [this](kit::http::Exchange& ex) { Answer(downloads_, ex.res); });
    engine_.Handle("GET", "/creator/c1/runner/0", "Runner",
                   [this](kit::http::Exchange& ex) { Answer(runner_, ex.res); });
    serving_.emplace(engine_);
    if (serving_->Port() <= 0) throw std::runtime_error("cannot bind a loopback port");
  }
  MerixdApi Api() const { return MerixdApi("127.0.0.1", serving_->Port()); }

 private:
  // Sends the front reply. It is removed only while another remains, so with three download
  // replies the third and every later poll get the final state.
  void Answer(std::deque<Json>& script, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Json data = script.front();
    if (script.size() > 1) script.pop_front();
    // Each reply is wrapped in an envelope with code 0 and an empty error, and the script entry
    // goes under "data".
    Json envelope = {{"code", 0}, {"error", ""}, {"message", ""}, {"data", data}};
    res.set_content(envelope.dump(), "application/json");
  }

  std::mutex mu_;  // guards both scripts
  std::deque<Json> downloads_, runner_;
  kit::http::Engine engine_;
  std::optional<tests::testing::Serving> serving_;  // last: stopped first
};

// A component counts as done (status 0) only at 100 percent. Any other percent is reported as
// status 1.
Json Component(const std::string& name, int status, int percent) {
  return {{"name", name}, {"version", "1.0.0"}, {"status", status}, {"percent", percent}, {"msg", ""}};
}

Json Downloads(int overall, int a_percent, int b_percent) {
  return {{"status", overall},
          {"components",
           {Component("agent_download", a_percent == 100 ? 0 : 1, a_percent),
            Component("mysql", b_percent == 100 ? 0 : 1, b_percent)}}};
}

Json Runner(int status, const std::string& msg) {
  return {{"progress", {{"status", status}, {"msg", msg}, {"hostsProgress", Json::array()}}}};
}

// The overall status is 1 on the first two polls and 0 on the third, which is where the download
// wait stops.
const std::vector<Json> kDownloadPolls = {Downloads(1, 0, 0), Downloads(1, 50, 20), Downloads(0, 100, 100)};
// The first line of each message is the phase heading and the lines below it are hosts with a
// percentage. The heading changes after the third poll, and the final status 0 ends the runner
// wait.
const std::vector<Json> kRunnerPolls = {
    Runner(1, "正在传输安装包\n127.0.0.2 - 0%\n127.0.0.3 - 0%"),
    Runner(1, "正在传输安装包\n127.0.0.2 - 50%\n127.0.0.3 - 0%"),
    Runner(1, "正在传输安装包\n127.0.0.2 - 100%\n127.0.0.3 - 100%"),
    Runner(1, "正在部署\n127.0.0.2 - 0%\n127.0.0.3 - 0%"),
    Runner(1, "正在部署\n127.0.0.2 - 100%\n127.0.0.3 - 50%"),
    Runner(0, "部署完成\n\nuser: vantrel\npassword: secret\n"),
};

// Both waits of a road on the scripted merixd; answers what the road wrote.
std::string Drive(bool redraw, int columns) {
  ScriptedMerixd merixd(kDownloadPolls, kRunnerPolls);
  std::ostringstream out;
  // A 1 ms poll interval lets the road run through all nine scripted replies quickly.
  Road road(merixd.Api(), &out, {.poll = std::chrono::milliseconds(1)});
  // Without this call the road appends lines. With it, the road asks the lambda for the terminal
  // width and redraws.
  if (redraw) road.RedrawInPlace([columns] { return columns; });
  auto downloads = road.WaitDownload("c1", "d1");
  EXPECT_TRUE(downloads) << downloads.error().Text();
  auto progress = road.WaitRunner("c1", "0");
  EXPECT_TRUE(progress) << progress.error().Text();
  return out.str();
}

// Within a phase the block is redrawn, so only the last state of each heading remains. A new
// heading is written as a new block below, which is why both 正在传输安装包 and 正在部署 stay on the screen.
const std::vector<std::string> kFinalScreen = {
    "[1] Download every component",
    "      GET /creator/c1/downloader/d1 until its status is 0",
    "      agent_download               1.0.0    [########################] 100% done",
    "      mysql                        1.0.0    [########################] 100% done",
    "[2] Deploy on the hosts",
    "      GET /creator/c1/runner/0 until its status is 0 (done) or 2 (failed)",
    "      正在传输安装包",
    "      127.0.0.2                    [########################] 100%",
    "      127.0.0.3                    [########################] 100%",
    "      正在部署",
    "      127.0.0.2                    [########################] 100%",
    "      127.0.0.3                    [############............]  50%",
    "      部署完成",
    "      user: vantrel",
    "      password: ***",
    "      deployment done",
};

TEST(RoadProgressTest, OnATerminalEachPhaseIsOneBlockRedrawnInPlace) {
  const std::string written = Drive(/*redraw=*/true, 120);
  Screen screen(120);
  screen.Feed(written);
  EXPECT_EQ(screen.Rows(), kFinalScreen) << written;
  // The blocks were redrawn, not written once at the end.
  EXPECT_NE(written.find("\x1b[2A"), std::string::npos) << written;
  // The password must be masked in every frame written, not only in the final one.
  EXPECT_EQ(written.find("secret"), std::string::npos);
}

// Bar lines longer than the terminal take two rows each: the redraw goes back
// over every row, so no copy of an earlier state stays above the block.
TEST(RoadProgressTest, ARedrawCountsTheRowsOfWrappedLines) {
  // The three widths are all narrower than the bar lines, so each of those lines wraps at least
  // once.
  for (int columns : {40, 60, 75}) {
    SCOPED_TRACE(columns);
    const std::string written = Drive(/*redraw=*/true, columns);
    Screen narrow(columns), wide(200);
    narrow.Feed(written);
    wide.Feed(written);
    // The narrow screen holds the wide screen's rows, each cut into rows of
    // `columns` cells.
    std::vector<std::string> expected;
    // The expected rows come from feeding each final line into its own screen of the same width.
    // This gives the rows that line should fill after wrapping.
    for (const std::string& row : kFinalScreen) {
      Screen one(columns);
      one.Feed(row + "\n");
      for (const auto& r : one.Rows()) expected.push_back(r);
    }
    EXPECT_EQ(narrow.Rows(), expected) << written;
  }
}

TEST(RoadProgressTest, IntoAPipeEveryChangeIsAppended) {
  const std::string written = Drive(/*redraw=*/false, 120);
  // With no redraw requested, not a single escape byte may reach the pipe.
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
  EXPECT_EQ(written,
            "[1] Download every component\n"
            "      GET /creator/c1/downloader/d1 until its status is 0\n"
            "      agent_download               1.0.0    [........................]   0% running\n"
            "      mysql                        1.0.0    [........................]   0% running\n"
            "      agent_download               1.0.0    [############............]  50% running\n"
            "      mysql                        1.0.0    [####....................]  20% running\n"
            "      agent_download               1.0.0    [########################] 100% done\n"
            "      mysql                        1.0.0    [########################] 100% done\n"
            "[2] Deploy on the hosts\n"
            "      GET /creator/c1/runner/0 until its status is 0 (done) or 2 (failed)\n"
            "      正在传输安装包\n"
            "      127.0.0.2                    [........................]   0%\n"
            "      127.0.0.3                    [........................]   0%\n"
            "      正在传输安装包\n"
            "      127.0.0.2                    [############............]  50%\n"
            "      127.0.0.3                    [........................]   0%\n"
            "      正在传输安装包\n"
            "      127.0.0.2                    [########################] 100%\n"
            "      127.0.0.3                    [########################] 100%\n"
            "      正在部署\n"
            "      127.0.0.2                    [........................]   0%\n"
            "      127.0.0.3                    [........................]   0%\n"
            "      正在部署\n"
            "      127.0.0.2                    [########################] 100%\n"
            "      127.0.0.3                    [############............]  50%\n"
            "      部署完成\n"
            "      user: vantrel\n"
            "      password: ***\n"
            "      deployment done\n");
}

TEST(RoadProgressTest, DisplayWidthCountsWideCharactersTwice) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {{"", 0}, {"abc", 3}, {"正在部署", 8}, {"Path：x", 7}, {"127.0.0.2 - 部署失败：", 22}};
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

}  // namespace
}  // namespace tools::road
