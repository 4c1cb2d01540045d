/*
 * Implements the common ending of Fatal and Panic calls, and a logger that writes nothing.
 */
#include "slog/logger.h"

#include <cstdlib>

namespace slog {

void Logger::Die(Level level, const std::source_location& where, const std::string& message) {
  // The entry is written only when its level is enabled, but the exit or throw below happens
  // whatever the level.
  if (Enabled(level)) Write(level, where, message);
  if (level == Level::kFatal) {
    (void)Flush();
    std::_Exit(1);
  }
  throw PanicError(message);
}

namespace {
class NopLogger final : public Logger {
 public:
  kit::gerr::Result<void> Flush() override { return {}; }
  std::shared_ptr<Logger> WithField(std::string, nlohmann::ordered_json) const override {
    return std::make_shared<NopLogger>();
  }
  bool Enabled(Level) const override { return false; }

 protected:
  void Write(Level, const std::source_location&, std::string_view) override {}
};
}  // namespace

LoggerPtr NewNop() { return std::make_shared<NopLogger>(); }

}  // namespace slog
