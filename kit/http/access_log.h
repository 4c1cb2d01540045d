#pragma once
// Access log middleware: after each request, one line
//   [MERIXD] 2026/12/14 - 19:20:01 | 200 |    1.234567ms |       127.0.0.1 | GET     /api/v2/statuses?x=1
// with the end time (local), the status (3 wide), the latency as a duration
// text (13 wide, right-aligned), the client address (15 wide, right-aligned;
// from X-Forwarded-For or X-Real-Ip when they hold IP addresses, else the
// peer), the method (7 wide, left-aligned) and the request target as received.
//
// Install it first, so that it also logs what the recovery middleware answers.
// Safe for concurrent use (the file serialises whole-line writes).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kit/http/engine.h"
#include "kit/rotating/rotating_file.h"

namespace kit::http {

inline constexpr std::string_view kAccessLogTag = "[MERIXD]";

// A duration in the familiar "1h2m3.5s" / "1.5ms" / "12.345µs" / "800ns" form.
std::string DurationText(std::chrono::nanoseconds d);

// The client address as the access log shows it.
std::string ClientIP(const httplib::Request& req);

// One access log line (with its "\n").
std::string AccessLogLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                          const httplib::Request& req);

Middleware AccessLog(std::shared_ptr<kit::rotating::RotatingFile> file);

}  // namespace kit::http
