#pragma once
// The head of one HTTP/1.1 request (request line and header lines), read as
// its bytes arrive and bounded at every step: Limits::max_head_bytes in all,
// Limits::max_header_count header lines. Each byte is looked at once however
// the bytes are split between reads.
//
// What it accepts is what the engine has always accepted:
//   - the request line ends in CRLF and has three parts separated by spaces
//     (runs of spaces count as one, spaces and tabs around a part are
//     dropped); the version is HTTP/1.1 or HTTP/1.0; the target has at most
//     one "?" part; the path is percent-decoded, the query parsed into
//     `params`. A method outside the common ones (GET, HEAD, POST, PUT,
//     DELETE, CONNECT, OPTIONS, TRACE, PATCH, PRI) is taken when it is a
//     token and the rest of the line is sound (UnknownMethod);
//   - a header line must end in CRLF (a line ending in a bare LF is skipped)
//     and be at most 8 KiB; a line without ':' or with an empty value is
//     skipped; whitespace before the colon is refused;
//   - a request line longer than 8 KiB is answered 414 once the head is in.
// Whatever else is wrong gives kBadRequest as soon as it is seen.
//
// Not safe for concurrent use: one parser belongs to one connection.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/http/limits.h"

namespace kit::http {

// How the body of a request is delimited (HTTP/1.1 message syntax).
struct Framing {
  enum Kind { kNone, kLength, kChunked };
  Kind kind = kNone;
  uint64_t length = 0;  // kLength

  bool HasBody() const { return kind == kChunked || (kind == kLength && length > 0); }
};

// The framing the headers declare; nothing when it is ambiguous or malformed:
// both Content-Length and Transfer-Encoding, Content-Length values that
// differ or are not plain decimal numbers (at most 19 digits), or a transfer
// coding other than one "chunked".
std::optional<Framing> FramingOf(const httplib::Headers& headers);

class HeadParser {
 public:
  enum class Result {
    kMore,        // the head is not complete yet
    kDone,        // the request's head is in `req`
    kBadRequest,  // 400
    kUriTooLong,  // 414: a request line past its own bound or the head's
    kTooLarge,    // 431: past the head's bounds in the header lines
  };

  explicit HeadParser(const Limits& limits) : limits_(limits) {}

  // Looks at `data`: what the previous call did not consume, then the bytes
  // that came since. Consumes whole lines only; `consumed` is set to the
  // number of bytes of `data` taken (the caller drops them before the next
  // call). After kDone the bytes past the head are left unconsumed.
  Result Parse(std::string_view data, size_t& consumed, httplib::Request& req);

  // The request line named a method outside the common ones.
  bool UnknownMethod() const { return unknown_method_; }
  // Bytes and lines of the head so far (the blank line included).
  size_t Bytes() const { return bytes_; }
  size_t Lines() const { return lines_; }

 private:
  // One complete line, CRLF or LF included.
  Result Line(std::string_view line, httplib::Request& req);
  Result RequestLine(std::string_view line, httplib::Request& req);

  const Limits& limits_;
  size_t bytes_ = 0;    // of the consumed lines
  size_t lines_ = 0;    // consumed lines
  size_t scanned_ = 0;  // bytes of the pending partial line known to hold no LF
  bool in_request_line_ = true;
  bool uri_too_long_ = false;
  bool unknown_method_ = false;
};

}  // namespace kit::http
