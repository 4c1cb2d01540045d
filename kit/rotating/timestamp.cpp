/*
 * Splits a system-clock time point into calendar fields, in the local zone or UTC, plus a separate
 * millisecond count.
 */
#include "kit/rotating/timestamp.h"

namespace kit::rotating {

BrokenTime Break(std::chrono::system_clock::time_point when, bool local) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms_total / 1000);
  BrokenTime out;
  out.ms = static_cast<int>(ms_total % 1000);
  if (out.ms < 0) {  // before 1970: floor, not truncate
    // For example, -1500 ms first gives secs -1 and ms -500, and this step turns them into secs -2
    // and ms 500.
    out.ms += 1000;
    --secs;
  }
  if (local) {
    localtime_r(&secs, &out.tm);
  } else {
    gmtime_r(&secs, &out.tm);
  }
  return out;
}

}  // namespace kit::rotating
