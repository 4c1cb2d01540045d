/*
 * Formats a time in the local zone with strftime, and gives the plain log stamp for now.
 */
#include "kit/clock/local_time.h"

#include <ctime>

namespace kit::clock {

std::string FormatLocal(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, giving an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string DatedStamp() { return FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S"); }

}  // namespace kit::clock
