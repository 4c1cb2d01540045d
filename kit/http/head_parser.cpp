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

// Empty lines ignored before a request line; one more is refused.
constexpr size_t kMaxEmptyLinesBefore = 8;

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return IsTokenChar(c); });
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

// The words of a request line: separated by runs of spaces, each trimmed of
// spaces and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  for (;;) {
    const size_t space = line.find(' ');
    const std::string_view word = Trim(line.substr(0, space));
    if (!word.empty()) words.push_back(word);
    if (space == std::string_view::npos) return words;
    line.remove_prefix(space + 1);
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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

// An absolute-form target ("http://host:port/path?query") without its scheme
// and authority: "/path?query", "?query" or "" (the caller's path is then
// "/"). Nothing for any other target.
std::optional<std::string_view> AfterAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !EqualsNoCase(target.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const size_t path = rest.find_first_of("/?");
    return path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  return std::nullopt;
}

// The path (percent-decoded) and the query parameters of a request target.
void TakeTarget(std::string_view target, httplib::Request& req) {
  const std::optional<std::string_view> origin = AfterAuthority(target);
  if (origin) target = *origin;
  const size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (origin && path.empty()) path = "/";
  req.path = httplib::detail::decode_url(std::string(path), false);
  if (question != std::string_view::npos) {
    httplib::detail::parse_query_text(std::string(target.substr(question + 1)), req.params);
  }
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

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

std::optional<FieldLine> ParseFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A name starting with whitespace is a folded line or one a proxy may join
  // to the line before; whitespace before the colon is no token either.
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return std::nullopt;
  const std::string_view value = Trim(line.substr(colon + 1));
  for (unsigned char c : value) {
    if (!IsFieldValueByte(c)) return std::nullopt;
  }
  return FieldLine{name, value};
}

bool ClientKeepsConnection(const httplib::Request& req) {
  bool keep_alive = false;
  for (std::string_view option : ListValues(req.headers, "Connection")) {
    if (EqualsNoCase(option, "close")) return false;
    if (EqualsNoCase(option, "keep-alive")) keep_alive = true;
  }
  return req.version == "HTTP/1.1" || keep_alive;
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
    const std::string_view line = rest.substr(0, length);
    scanned_ = 0;
    consumed += length;
    // A client may send a CRLF after a body; it is no part of the next head.
    if (in_request_line_ && line == "\r\n" && empty_lines_before_ < kMaxEmptyLinesBefore) {
      ++empty_lines_before_;
      continue;
    }
    bytes_ += length;
    ++lines_;
    // The request line and the blank line that ends the head are not headers.
    if (bytes_ > limits_.max_head_bytes) return in_request_line_ ? Result::kUriTooLong : Result::kTooLarge;
    if (lines_ > limits_.max_header_count + 2) return Result::kTooLarge;
    const Result r = Line(line, req);
    if (r != Result::kMore) return r;
  }
}

HeadParser::Result HeadParser::Line(std::string_view line, httplib::Request& req) {
  if (in_request_line_) {
    in_request_line_ = false;
    return RequestLine(line, req);
  }
  // What comes before an LF without its CR is a line to one reader and not
  // to another.
  if (!line.ends_with("\r\n")) return Result::kBadRequest;
  if (line.size() == 2) return uri_too_long_ ? Result::kUriTooLong : HeadEnd(req);
  if (uri_too_long_) return Result::kMore;  // the rest of its head is read, not kept
  return HeaderLine(line, req);
}

HeadParser::Result HeadParser::HeaderLine(std::string_view line, httplib::Request& req) {
  if (line.size() > kMaxLine) return Result::kBadRequest;
  line.remove_suffix(2);
  const std::optional<FieldLine> field = ParseFieldLine(line);
  if (!field) return Result::kBadRequest;
  req.headers.emplace(std::string(field->name), std::string(field->value));
  return Result::kMore;
}

HeadParser::Result HeadParser::HeadEnd(const httplib::Request& req) const {
  const size_t hosts = req.headers.count("Host");
  if (req.version == "HTTP/1.1" ? hosts != 1 : hosts > 1) return Result::kBadRequest;
  // HTTP/1.0 knows no transfer coding: a reader of that version takes the
  // body another way.
  if (req.version == "HTTP/1.0" && req.headers.count("Transfer-Encoding") > 0) return Result::kBadRequest;
  return Result::kDone;
}

HeadParser::Result HeadParser::RequestLine(std::string_view line, httplib::Request& req) {
  if (line.size() > kMaxLine) {
    uri_too_long_ = true;
    return Result::kMore;
  }
  if (!line.ends_with("\r\n")) return Result::kBadRequest;
  line.remove_suffix(2);
  // Spaces and tabs separate the words; no other control byte (a bare CR, a
  // NUL) has a place in the line.
  for (unsigned char c : line) {
    if (!IsFieldValueByte(c)) return Result::kBadRequest;
  }
  const std::vector<std::string_view> words = Words(line);
  if (words.size() != 3) return Result::kBadRequest;
  for (std::string_view word : words) {
    if (word.find('\t') != std::string_view::npos) return Result::kBadRequest;
  }
  req.method = std::string(words[0]);
  req.target = std::string(words[1]);
  req.version = std::string(words[2]);
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return Result::kBadRequest;
  if (!KnownMethod(req.method)) {
    if (!IsToken(req.method)) return Result::kBadRequest;
    unknown_method_ = true;
  }
  TakeTarget(req.target, req);
  return Result::kMore;
}

}  // namespace kit::http
