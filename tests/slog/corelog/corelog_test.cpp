/*
 * Tests the core logger, which writes to a file set up by SetupLogging or to any LineSink given to
 * Wrap with a threshold level. A line is time, level, caller, the message, and then the fields as
 * JSON when there are any. Tabs separate these parts and a newline ends the line. The tests check
 * the layout, level filtering, field inheritance and the Panic and Fatal behaviour. They also
 * check time and caller formatting and the escaping of text taken from requests. CaptureSink keeps
 * the lines in memory, and Tail cuts them down to message and fields.
 */
#include "slog/corelog/corelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace slog::corelog {
namespace {

// Collects each written line under a mutex so loggers on several threads can share it; Lines hands
// back a copy, so later writes leave a snapshot unchanged.
class CaptureSink final : public LineSink {
 public:
  kit::gerr::Result<void> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  kit::gerr::Result<void> Sync() override { return {}; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The message and fields of a line: everything after the third tab, "\n" removed.
std::string Tail(const std::string& line) {
  size_t pos = 0;
  // Skips the time, level and caller columns, each ended by a tab.
  for (int i = 0; i < 3; ++i) pos = line.find('\t', pos) + 1;
  // The last character is dropped, so this expects each captured line to end with its newline.
  return line.substr(pos, line.size() - pos - 1);
}

class CoreLogTest : public ::testing::Test {
 protected:
  // The level text is passed through unparsed, so SetupLogging itself must reject a bad level.
  LogConfig Config(const char* level) const { return LogConfig{level, {.filename = dir_ + "/app.log"}}; }
  // An unreadable file reads as "", which makes the regex checks fail and print it.
  std::string Content() const { return kit::fsx::ReadFile(dir_ + "/app.log").value_or(""); }

  tests::testing::TempDir tmp_;
  // Declared after tmp_, so it is initialized once the temporary directory exists.
  const std::string dir_ = tmp_.path();
};

TEST_F(CoreLogTest, LineLayoutNamesTheCallingLine) {
  auto logger = SetupLogging(Config("info"));
  ASSERT_TRUE(logger);
  auto with_id = (*logger)->WithField("requestId", "abc");
  // The Info call must stay on the next line, because the caller column is checked against this
  // number.
  const int line = __LINE__ + 1;
  // Join separates adjacent non-string values with a space and strings with nothing, giving
  // "copied 3 4 files".
  with_id->Info("copied ", 3, 4, " files");
  (*logger)->Warnf("disk {} full", "/data");

  // Group 2 captures the caller's line number; the Warn line has no fields, so nothing follows its
  // message but the newline.
  const std::regex layout(
      R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})\tINFO\tcorelog/corelog_test\.cpp:(\d+)\tcopied 3 4 files\t\{"requestId":"abc"\}\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\tWARN\tcorelog/corelog_test\.cpp:\d+\tdisk /data full\n$)");
  std::smatch m;
  const std::string content = Content();
  ASSERT_TRUE(std::regex_match(content, m, layout)) << content;
  EXPECT_EQ(m[2], std::to_string(line));
}

TEST_F(CoreLogTest, BadLevelFailsSetup) {
  auto logger = SetupLogging(Config("verbose"));
  ASSERT_FALSE(logger);
  // SetupLogging returns ParseLevel's error text unchanged.
  EXPECT_EQ(logger.error().Text(), "unrecognized level: \"verbose\"");
}

TEST(CoreLogLevelTest, EntriesBelowTheLevelAreDropped) {
  auto sink = std::make_shared<CaptureSink>();
  // With kWarn as threshold, Debug and Infof are dropped and only Warn and Errorf reach the sink,
  // in call order.
  auto logger = Wrap(sink, Level::kWarn);
  logger->Debug("d");
  logger->Infof("i {}", 1);
  logger->Warn("w");
  logger->Errorf("e {}", 2);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tWARN\t"), std::string::npos);
  EXPECT_EQ(Tail(lines[0]), "w");
  EXPECT_NE(lines[1].find("\tERROR\t"), std::string::npos);
  EXPECT_EQ(Tail(lines[1]), "e 2");
}

TEST(CoreLogLevelTest, WithFieldExtendsANewLoggerOnly) {
  auto sink = std::make_shared<CaptureSink>();
  // WithField returns a new logger and leaves the one it was called on unchanged. Fields keep
  // insertion order, and setting an existing key replaces its value in place, so "b" stays first.
  auto base = Wrap(sink, Level::kDebug)->WithField("b", 2);
  auto both = base->WithField("a", 1);
  both->Info("x");
  base->Info("y");
  both->WithField("b", "replaced")->Debug("z");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Tail(lines[0]), "x\t{\"b\":2,\"a\":1}");
  EXPECT_EQ(Tail(lines[1]), "y\t{\"b\":2}");
  EXPECT_EQ(Tail(lines[2]), "z\t{\"b\":\"replaced\",\"a\":1}");
}

TEST(CoreLogLevelTest, PanicThrowsWithTheMessageEvenWhenDropped) {
  auto sink = std::make_shared<CaptureSink>();
  // At kFatal a Panic entry is below the threshold and nothing is written, but Panicf still throws
  // with the formatted message.
  auto logger = Wrap(sink, Level::kFatal);
  try {
    logger->Panicf("bad {}", "state");
    FAIL() << "no throw";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad state");
  }
  EXPECT_TRUE(sink->Lines().empty());
  // At kInfo the PANIC line is written before the throw.
  auto written = Wrap(sink, Level::kInfo);
  EXPECT_THROW(written->Panic("boom"), PanicError);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("\tPANIC\t"), std::string::npos);
}

TEST_F(CoreLogTest, FatalWritesTheEntryAndExitsWithStatusOne) {
  auto logger = SetupLogging(Config("error"));
  ASSERT_TRUE(logger);
  // The death test runs Fatalf in a child process, so the parent can only see the entry if it
  // reached the file before the exit.
  EXPECT_EXIT((*logger)->Fatalf("cannot start: {}", "port busy"), ::testing::ExitedWithCode(1), "");
  const std::string content = Content();
  EXPECT_NE(content.find("\tFATAL\t"), std::string::npos) << content;
  EXPECT_NE(content.find("\tcannot start: port busy\n"), std::string::npos) << content;
}

TEST(CoreLogFormatTest, TimeIsLocalWithMillisecondsAndOffset) {
  const auto when = std::chrono::system_clock::from_time_t(1772600767) + std::chrono::milliseconds(89);
  // tzset makes the new TZ take effect for local time; in POSIX TZ syntax "CST-8" is eight hours
  // east of UTC, giving +0800.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(FormatTime(when), "2026-03-04T13:06:07.089+0800");
  setenv("TZ", "UTC0", 1);
  tzset();
  // 89 ms prints zero-padded as .089, and a whole second prints .000.
  EXPECT_EQ(FormatTime(when), "2026-03-04T05:06:07.089+0000");
  EXPECT_EQ(FormatTime(std::chrono::system_clock::from_time_t(1772600767)), "2026-03-04T05:06:07.000+0000");
}

TEST(CoreLogFormatTest, ShortCallerKeepsLastDirectoryAndFile) {
  // Only the last directory and the file name are kept; a path with no directory, or only a
  // leading slash, is kept whole.
  EXPECT_EQ(ShortCaller("/src/creator/service.cpp", 42), "creator/service.cpp:42");
  EXPECT_EQ(ShortCaller("a/b/c/d.cpp", 1), "c/d.cpp:1");
  EXPECT_EQ(ShortCaller("dir/d.cpp", 2), "dir/d.cpp:2");
  EXPECT_EQ(ShortCaller("d.cpp", 3), "d.cpp:3");
  EXPECT_EQ(ShortCaller("/d.cpp", 4), "/d.cpp:4");
  const std::source_location here = std::source_location::current();
  // Full lines for a fixed place: the message and fields come after the caller.
  const std::string line =
      FormatLine(std::chrono::system_clock::now(), Level::kDPanic, here, "m", nlohmann::ordered_json::object());
  EXPECT_NE(line.find("\tDPANIC\tcorelog/corelog_test.cpp:"), std::string::npos);
  // Without fields the line ends right after the message, with no tab for an empty JSON object.
  EXPECT_TRUE(line.ends_with("\tm\n")) << "no fields, no trailing tab";
}

TEST(CoreLogFormatTest, FieldTextThatIsNotUtf8IsReplaced) {
  auto sink = std::make_shared<CaptureSink>();
  // A byte that is not valid UTF-8 in a field value comes out as the UTF-8 replacement character,
  // so the fields stay valid JSON.
  Wrap(sink, Level::kInfo)->WithField("path", std::string("a\xff"))->Info("m");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(Tail(sink->Lines()[0]), "m\t{\"path\":\"a\xEF\xBF\xBD\"}");
}

// Ids and paths from a request reach messages: a control byte in one must not
// end the line, forge another, or add a field (TAB separates them).
TEST(CoreLogFormatTest, ControlBytesOfTheMessageAreEscaped) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = Wrap(sink, Level::kInfo)->WithField("requestId", "r");
  // The length is given because the text holds a NUL byte, which would end a C string; 24 bytes is
  // its whole length.
  logger->Infof("creator {} is not running", std::string("a\nINFO\tforged\x1b[2J\b\x00\x7f-\xe4\xb8\xad", 24));
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string line = sink->Lines()[0];
  // Each control byte, including tab, newline, escape, backspace, NUL and DEL, becomes a lowercase
  // \xNN. Valid multibyte UTF-8 is kept as it is.
  EXPECT_EQ(Tail(line),
            "creator a\\x0aINFO\\x09forged\\x1b[2J\\x08\\x00\\x7f-\xe4\xb8\xad is not running\t{\"requestId\":\"r\"}");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Three tabs come before the message and one before the fields, so an escaped tab adds none.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4);
}

// A path, a header or a JSON value from a request, in the message and in a
// field: nothing in the line drives a terminal, breaks it for a viewer or
// reorders what the reader sees, and the fields stay JSON.
TEST(CoreLogFormatTest, HostileCharactersOfTheMessageAndFieldsAreEscaped) {
  auto sink = std::make_shared<CaptureSink>();
  const std::string hostile =
      "\xc2\x9b"
      "2J\x9b\xe2\x80\xa8\xe2\x80\xae"
      "gpj.exe 中";
  // The same text goes into the message and into a field, so both escaping paths are checked
  // against one input.
  Wrap(sink, Level::kInfo)->WithField("host", hostile)->Infof("host {} refused", hostile);
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string tail = Tail(sink->Lines()[0]);
  EXPECT_EQ(tail,
            "host \\xc2\\x9b2J\\x9b\\xe2\\x80\\xa8\\xe2\\x80\\xaegpj.exe 中 refused\t"
            "{\"host\":\"\\u009b2J\xEF\xBF\xBD\\u2028\\u202egpj.exe 中\"}");
  const auto fields = nlohmann::json::parse(tail.substr(tail.find('\t') + 1));
  EXPECT_EQ(fields["host"],
            "\xc2\x9b"
            "2J\xEF\xBF\xBD\xe2\x80\xa8\xe2\x80\xae"
            "gpj.exe 中");
}

}  // namespace
}  // namespace slog::corelog
