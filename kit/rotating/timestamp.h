#pragma once
// A point in time broken into calendar fields plus milliseconds, for the time
// stamps of log lines and rotated file names.

#include <chrono>
#include <ctime>

namespace kit::rotating {

struct BrokenTime {
  std::tm tm{};
  int ms = 0;
};

// In the local zone when `local`, else UTC.
BrokenTime Break(std::chrono::system_clock::time_point when, bool local);

}  // namespace kit::rotating
