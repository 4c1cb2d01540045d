/*
 * Formats and writes one access log line per request. The middleware times the rest of the chain
 * on the steady clock, then builds the line from the end time, status, latency text, client
 * address, method and target, and hands it to the rotating file in one write.
 */
#include "kit/http/access_log.h"
#include "kit/clock/local_time.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "kit/escape/escape.h"

namespace kit::http {
namespace {

// The buffer has room for an IPv6 address, which also holds an IPv4 one.
bool IsIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "123" + fraction digits with trailing zeros dropped, e.g. (1234567, 6) -> "1.234567".
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Pads the fraction back to `digits` places before trailing zeros go: (1050, 3) gives frac 50,
    // f "050", then "05", so "1.05".
    f.insert(0, digits - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Pads on the left to `width` characters (a UTF-8 sequence counts once).
std::string PadLeft(const std::string& s, size_t width) {
  size_t chars = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "µs" counts as two
  // characters in three bytes.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s : std::string(width - chars, ' ') + s;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // Negating count+1 avoids overflow for the most negative count; the magnitude is formatted and
  // the sign prefixed.
  uint64_t ns = d.count() < 0 ? uint64_t(-(d.count() + 1)) + 1 : uint64_t(d.count());
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000'000) return sign + Fixed(ns, 3) + "\u00b5s";
  if (ns < 1000'000'000) return sign + Fixed(ns, 6) + "ms";
  // From one second up, hours and minutes are whole and seconds keep nine fraction digits: 3723.5
  // s gives h=1, m=2 and "3.5s", so "1h2m3.5s".
  uint64_t h = ns / 3600'000'000'000ULL;
  uint64_t m = ns / 60'000'000'000ULL % 60;
  std::string s = Fixed(ns % 60'000'000'000ULL, 9) + "s";
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + s;
  if (m > 0) return sign + std::to_string(m) + "m" + s;
  return sign + s;
}

std::string ClientIP(const httplib::Request& req) {
  // Every entry of X-Forwarded-For must be an address; the first is the client.
  std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string first;
    bool valid = true;
    size_t start = 0;
    while (valid) {
      size_t comma = forwarded.find(',', start);
      std::string item = Trim(std::string_view(forwarded).substr(start, comma - start));
      valid = IsIP(item);
      if (first.empty()) first = item;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (valid) return first;
  }
  std::string real = Trim(req.get_header_value("X-Real-Ip"));
  if (IsIP(real)) return real;
  return req.remote_addr;
}

std::string AccessLogLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                          const httplib::Request& req) {
  std::string when = kit::clock::FormatLocal(end, "%Y/%m/%d - %H:%M:%S");
  char head[96];
  std::snprintf(head, sizeof head, "%s %s | %3d | ", std::string(kAccessLogTag).c_str(), when.c_str(), status);
  char method[16];
  // The method is cut to 15 bytes to fit the buffer and padded on the right to 7.
  std::snprintf(method, sizeof method, "%-7s", req.method.substr(0, 15).c_str());
  return std::string(head) + PadLeft(DurationText(latency), 13) + " | " + PadLeft(ClientIP(req), 15) + " | " +
         kit::escape::EscapeControl(method) + " " + kit::escape::EscapeControl(req.target) + "\n";
}

Middleware AccessLog(std::shared_ptr<kit::rotating::RotatingFile> file) {
  return [file = std::move(file)](Exchange& ex, const Next& next) {
    const auto start = std::chrono::steady_clock::now();
    // Latency covers the whole inner chain; the end time is read from the wall clock afterwards,
    // and the write's result is discarded.
    next(ex);
    const auto latency = std::chrono::steady_clock::now() - start;
    (void)file->Write(AccessLogLine(std::chrono::system_clock::now(), ex.res.status, latency, ex.req));
  };
}

}  // namespace kit::http
