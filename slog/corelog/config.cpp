/*
 * Maps configuration level names to Level and back through one table, kLevels, whose entries
 * follow the enum's order from kDebug to kFatal.
 */
#include "slog/corelog/config.h"

#include <array>
#include <utility>

namespace slog::corelog {
namespace {
constexpr std::array<std::pair<Level, std::string_view>, 7> kLevels{{
    {Level::kDebug, "DEBUG"},
    {Level::kInfo, "INFO"},
    {Level::kWarn, "WARN"},
    {Level::kError, "ERROR"},
    {Level::kDPanic, "DPANIC"},
    {Level::kPanic, "PANIC"},
    {Level::kFatal, "FATAL"},
}};

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

kit::gerr::Result<Level> ParseLevel(std::string_view name) {
  // An empty value selects info, so a configuration that leaves the level out keeps the default.
  if (name.empty()) return Level::kInfo;
  for (const auto& [level, text] : kLevels) {
    // Only the all-capitals or all-lowercase spelling matches: "Warn" equals neither "WARN" nor
    // "warn" and falls through to the error.
    if (name == text || name == ToLower(text)) return level;
  }
  return kit::gerr::Fail("unrecognized level: \"" + std::string(name) + "\"");
}

std::string_view LevelName(Level level) {
  for (const auto& [l, text] : kLevels) {
    if (l == level) return text;
  }
  // Reached only for a Level value outside the seven in the table, such as one cast from an
  // integer.
  return "UNKNOWN";
}

}  // namespace slog::corelog
