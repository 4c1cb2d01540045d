/*
 * Turns each log entry into one tab-separated text line and hands it to a LineSink; SetupLogging
 * parses the level and wraps a RotatingSink over the configured file. CoreLogger's sink, minimum
 * level and fields never change after construction. WithField copies the fields into a new
 * CoreLogger that shares the same sink, so loggers derived from one another write to one file.
 * Write formats the line with FormatLine and, when the sink fails, reports the error on standard
 * error instead.
 */
#include "slog/corelog/corelog.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "kit/escape/escape.h"
#include "kit/rotating/rotating_file.h"
#include "kit/rotating/timestamp.h"

namespace slog::corelog {
namespace {

using std::chrono::system_clock;

class RotatingSink final : public LineSink {
 public:
  explicit RotatingSink(const kit::rotating::Config& config) : file_(config) {}
  kit::gerr::Result<void> WriteLine(std::string_view line) override { return file_.Write(line); }
  kit::gerr::Result<void> Sync() override { return {}; }  // every write already reached the file

 private:
  kit::rotating::RotatingFile file_;
};

class CoreLogger final : public Logger {
 public:
  CoreLogger(std::shared_ptr<LineSink> sink, Level level, nlohmann::ordered_json fields)
      : sink_(std::move(sink)), level_(level), fields_(std::move(fields)) {}

  kit::gerr::Result<void> Flush() override { return sink_->Sync(); }

  LoggerPtr WithField(std::string key, nlohmann::ordered_json value) const override {
    nlohmann::ordered_json fields = fields_;
    // Assigning into a copied null json makes it an object; a repeated key overwrites its value
    // but keeps its first position in the ordered object.
    fields[key] = std::move(value);
    return std::make_shared<CoreLogger>(sink_, level_, std::move(fields));
  }

  // Levels compare by enum order, so a kWarn logger writes kWarn through kFatal and drops kDebug
  // and kInfo.
  bool Enabled(Level level) const override { return level >= level_; }

 protected:
  void Write(Level level, const std::source_location& where, std::string_view message) override {
    auto written = sink_->WriteLine(FormatLine(system_clock::now(), level, where, message, fields_));
    if (!written) {
      // The log itself is unusable; standard error is the only place left.
      std::string line = FormatTime(system_clock::now()) + " write error: " + written.error().Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

 private:
  const std::shared_ptr<LineSink> sink_;
  const Level level_;
  const nlohmann::ordered_json fields_;  // null or an object
};

}  // namespace

std::string FormatTime(system_clock::time_point when) {
  const auto [tm, ms] = kit::rotating::Break(when, true);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  // Milliseconds are zero-padded to three digits, so 7 ms prints as ".007" before the zone offset.
  std::snprintf(out, sizeof out, "%s.%03d%s", date, ms, zone);
  return out;
}

std::string ShortCaller(std::string_view file, unsigned line) {
  auto last = file.rfind('/');
  // Keeps the part after the second-to-last slash: "/src/dir/file.cpp" has last 8 and before 4,
  // leaving "dir/file.cpp"; with one slash or none the path stays whole, and last > 0 keeps
  // "/a.cpp" from searching before index 0.
  if (last != std::string_view::npos && last > 0) {
    auto before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  return std::string(file) + ":" + std::to_string(line);
}

std::string FormatLine(system_clock::time_point when, Level level, const std::source_location& where,
                       std::string_view message, const nlohmann::ordered_json& fields) {
  std::string line = FormatTime(when);
  line += '\t';
  line += LevelName(level);
  line += '\t';
  line += ShortCaller(where.file_name(), where.line());
  line += '\t';
  kit::escape::AppendEscaped(line, message);
  // A fresh logger holds null fields, which is not an object, so its lines end after the message
  // with no trailing tab.
  if (fields.is_object() && !fields.empty()) {
    line += '\t';
    // dump(-1) gives compact JSON on one line, and the replace handler writes invalid UTF-8 as
    // U+FFFD instead of throwing.
    kit::escape::AppendEscapedJson(line, fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  line += '\n';
  return line;
}

LoggerPtr Wrap(std::shared_ptr<LineSink> sink, Level level) {
  // Starts with null fields; the first WithField turns them into an object.
  return std::make_shared<CoreLogger>(std::move(sink), level, nlohmann::ordered_json());
}

kit::gerr::Result<LoggerPtr> SetupLogging(const LogConfig& config) {
  auto level = ParseLevel(config.level);
  if (!level) return std::unexpected(level.error());
  return Wrap(std::make_shared<RotatingSink>(config.logfile), *level);
}

}  // namespace slog::corelog
