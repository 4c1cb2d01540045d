#include "kit/http/head_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace kit::http {
namespace {

// A request line or header line longer than this (its line end included) is
// refused: 414 for the request line, 400 for a header line.
constexpr size_t kMaxLine = 8192;
// Content-Length values with more digits could overflow 64 bits.
constexpr size_t kMaxLengthDigits = 19;

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

bool KnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 10> kKnown = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                              "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kKnown.begin(), kKnown.end(), method) != kKnown.end();
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

// The parts of `s` between `sep`, each trimmed of spaces and tabs, empty ones
// left out (as the request line has always been read).
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  httplib::detail::split(s.data(), s.data() + s.size(), sep,
                         [&](const char* b, const char* e) { parts.emplace_back(b, e); });
  return parts;
}

// Each element of the comma-separated values of every `name` header.
std::vector<std::string_view> ListValues(const httplib::Headers& headers, const std::string& name) {
  std::vector<std::string_view> values;
  auto [begin, end] = headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->second;
    for (;;) {
      const size_t comma = rest.find(',');
      values.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return values;
}

std::optional<uint64_t> DecimalLength(std::string_view s) {
  if (s.empty() || s.size() > kMaxLengthDigits) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Framing> FramingOf(const httplib::Headers& headers) {
  const bool has_length = headers.count("Content-Length") > 0;
  if (headers.count("Transfer-Encoding") > 0) {
    if (has_length) return std::nullopt;
    const auto codings = ListValues(headers, "Transfer-Encoding");
    if (codings.size() != 1 || !EqualsNoCase(codings.front(), "chunked")) return std::nullopt;
    return Framing{Framing::kChunked, 0};
  }
  if (!has_length) return Framing{};
  std::optional<uint64_t> length;
  for (std::string_view value : ListValues(headers, "Content-Length")) {
    const auto n = DecimalLength(value);
    if (!n || (length && *length != *n)) return std::nullopt;
    length = n;
  }
  return Framing{Framing::kLength, *length};
}

HeadParser::Result HeadParser::Parse(std::string_view data, size_t& consumed, httplib::Request& req) {
  consumed = 0;
  for (;;) {
    std::string_view rest = data.substr(consumed);
    const auto lf = static_cast<const char*>(std::memchr(rest.data() + scanned_, '\n', rest.size() - scanned_));
    if (lf == nullptr) {
      scanned_ = rest.size();
      if (bytes_ + rest.size() > limits_.max_head_bytes) {
        return in_request_line_ ? Result::kUriTooLong : Result::kTooLarge;
      }
      return Result::kMore;
    }
    const size_t length = static_cast<size_t>(lf - rest.data()) + 1;
    scanned_ = 0;
    bytes_ += length;
    ++lines_;
    consumed += length;
    // The request line and the blank line that ends the head are not headers.
    if (bytes_ > limits_.max_head_bytes) return in_request_line_ ? Result::kUriTooLong : Result::kTooLarge;
    if (lines_ > limits_.max_header_count + 2) return Result::kTooLarge;
    const Result r = Line(rest.substr(0, length), req);
    if (r != Result::kMore) return r;
  }
}

HeadParser::Result HeadParser::Line(std::string_view line, httplib::Request& req) {
  if (in_request_line_) {
    in_request_line_ = false;
    return RequestLine(line, req);
  }
  if (!line.ends_with("\r\n")) return Result::kMore;  // a line ending in a bare LF is skipped
  if (line.size() == 2) return uri_too_long_ ? Result::kUriTooLong : Result::kDone;
  if (uri_too_long_) return Result::kMore;  // the rest of its head is read, not kept
  if (line.size() > kMaxLine) return Result::kBadRequest;
  line.remove_suffix(2);
  while (!line.empty() && IsSpaceOrTab(line.back())) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Result::kMore;
  const std::string_view name = line.substr(0, colon);
  if (!name.empty() && IsSpaceOrTab(name.back())) return Result::kBadRequest;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && IsSpaceOrTab(value.front())) value.remove_prefix(1);
  if (value.empty()) return Result::kMore;
  req.headers.emplace(std::string(name), httplib::detail::decode_url(std::string(value), false));
  return Result::kMore;
}

HeadParser::Result HeadParser::RequestLine(std::string_view line, httplib::Request& req) {
  if (line.size() > kMaxLine) {
    uri_too_long_ = true;
    return Result::kMore;
  }
  // A NUL ends the line where it stands, so the CRLF is missing.
  if (!line.ends_with("\r\n") || line.find('\0') != std::string_view::npos) return Result::kBadRequest;
  line.remove_suffix(2);
  std::vector<std::string> parts = Split(line, ' ');
  if (parts.size() != 3) return Result::kBadRequest;
  req.method = std::move(parts[0]);
  req.target = std::move(parts[1]);
  req.version = std::move(parts[2]);
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return Result::kBadRequest;
  if (!KnownMethod(req.method)) {
    if (!IsToken(req.method)) return Result::kBadRequest;
    unknown_method_ = true;
  }
  const std::vector<std::string> target = Split(req.target, '?');
  if (target.size() > 2) return Result::kBadRequest;
  if (!target.empty()) req.path = httplib::detail::decode_url(target[0], false);
  if (target.size() == 2) httplib::detail::parse_query_text(target[1], req.params);
  return Result::kMore;
}

}  // namespace kit::http
