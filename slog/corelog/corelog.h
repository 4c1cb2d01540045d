#pragma once
// The application logger of merixd and kestrav: slog::Logger writing one
// plain-text line per entry,
//
//   2026-03-04T13:06:07.089+0800 <TAB> INFO <TAB> creator/service.cpp:42 <TAB> message [<TAB> {"requestId":"..."}]
//
// time in local ISO 8601 with milliseconds and zone offset, the level in
// capitals, the caller (last directory, file and line of the code that called
// the Logger method), the message (the bytes of its control and other hostile
// characters written as "\xNN", see kit/escape/escape.h), and, when fields are
// attached, the fields as one JSON object in the order they were added (text
// that is not UTF-8 replaced by U+FFFD, hostile characters as "\uXXXX").
//
// Loggers made here may be used from any number of threads at once.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"
#include "slog/corelog/config.h"
#include "slog/logger.h"

namespace slog::corelog {

// Where finished lines go. Must accept concurrent calls.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual kit::gerr::Result<void> WriteLine(std::string_view line) = 0;
  virtual kit::gerr::Result<void> Sync() = 0;
};

// The application logger over the rotating file of `config.logfile`, written
// unbuffered, filtered at `config.level`. Fails only on an unknown level.
kit::gerr::Result<LoggerPtr> SetupLogging(const LogConfig& config);

// A logger writing the lines above to `sink`, dropping entries below `level`.
LoggerPtr Wrap(std::shared_ptr<LineSink> sink, Level level);

// One entry as a line, "\n" included.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const std::source_location& where,
                       std::string_view message, const nlohmann::ordered_json& fields);

// "2026-03-04T13:06:07.089+0800" in the local zone.
std::string FormatTime(std::chrono::system_clock::time_point when);

// "dir/file.cpp:12" from the full path of the source file.
std::string ShortCaller(std::string_view file, unsigned line);

}  // namespace slog::corelog
