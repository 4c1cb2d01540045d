#pragma once
// Dates and times in the machine's local zone, as the plain log lines, the
// access log and the reports write them.

#include <chrono>
#include <string>

namespace kit::clock {

// `when` in the local zone, formatted with strftime's `format`.
std::string FormatLocal(std::chrono::system_clock::time_point when, const char* format);

// "YYYY/MM/DD hh:mm:ss" of now: the stamp in front of a plain log line.
std::string DatedStamp();

}  // namespace kit::clock
