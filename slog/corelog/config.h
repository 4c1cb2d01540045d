#pragma once
// The `log` section of the configuration and its level names.

#include <string>
#include <string_view>

#include "kit/gerr/error.h"
#include "kit/rotating/config.h"
#include "slog/logger.h"

namespace slog::corelog {

struct LogConfig {
  // Lowest level written: debug, info, warn, error, dpanic, panic or fatal, in
  // lower or upper case; empty means info. Check it with ParseLevel when loading.
  std::string level;
  kit::rotating::Config logfile;
};

// The level named by a configuration value ("warn" or "WARN"); empty means
// info. Any other value, mixed case included, gives the error `unrecognized level: "<value>"`.
kit::gerr::Result<Level> ParseLevel(std::string_view name);

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level);

}  // namespace slog::corelog
