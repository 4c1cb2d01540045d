#pragma once
// The head of one HTTP/1.1 request (request line and header lines), read as
// its bytes arrive and bounded at every step: Limits::max_head_bytes in all,
// Limits::max_header_count header lines. Each byte is looked at once however
// the bytes are split between reads.
//
// It reads a head one way, the one HTTP/1.1 writes, and refuses what another
// parser on the path (a proxy, a balancer) could read differently:
//   - every line ends in CRLF; a bare LF or a bare CR anywhere is refused;
//   - up to a few empty lines (CRLF) before the request line are ignored;
//   - the request line has three parts separated by spaces (runs of spaces
//     count as one, spaces and tabs around a part are dropped) and no other
//     control byte; the version is HTTP/1.1 or HTTP/1.0. A method outside the
//     common ones (GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE,
//     PATCH, PRI) is taken when it is a token (UnknownMethod);
//   - the target's path is what comes before its first "?", percent-decoded;
//     the query, everything after that "?", is parsed into `params`. An
//     absolute-form target (http://host/path?query) gives its path ("/" when
//     it has none);
//   - each header line is a field line (ParseFieldLine): a line that starts
//     with a space or a tab (a folded line), a name that is not a token,
//     whitespace before the colon, a line without a colon, or a control byte
//     in a value is refused. Values are kept as sent (an empty one too), only
//     the spaces and tabs around them dropped: nothing but the path and the
//     query is percent-decoded;
//   - an HTTP/1.1 request has exactly one Host line, an HTTP/1.0 one at most
//     one; HTTP/1.0 with Transfer-Encoding is refused;
//   - a request line or header line is at most 8 KiB: a longer request line
//     is answered 414 once the head is in, a longer header line is refused.
// Whatever is refused gives kBadRequest as soon as it is seen. How the body
// is framed is FramingOf's to say, once the head is in.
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
// differ or are not plain decimal numbers (at most 19 digits; an empty one
// too), or a transfer coding other than one "chunked" (an empty one too).
std::optional<Framing> FramingOf(const httplib::Headers& headers);

// Characters of the message syntax: those of a token (a header name, a
// method, a chunk extension's name), and those of a field value (visible
// characters, space, tab, and bytes from 0x80 up).
bool IsTokenChar(unsigned char c);
bool IsFieldValueByte(unsigned char c);

// A header or trailer line without its CRLF, split at its colon: the name is
// a token, the value visible characters, spaces, tabs and bytes from 0x80 up,
// with the spaces and tabs around it dropped. Nothing when the line is not
// one.
struct FieldLine {
  std::string_view name;
  std::string_view value;
};
std::optional<FieldLine> ParseFieldLine(std::string_view line);

// Whether the client lets the connection serve another request after this
// one: the options of every Connection line are read as one list, case
// ignored; "close" ends it, and an HTTP/1.0 client keeps it only with
// "keep-alive".
bool ClientKeepsConnection(const httplib::Request& req);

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
  // One complete line, its LF included.
  Result Line(std::string_view line, httplib::Request& req);
  Result RequestLine(std::string_view line, httplib::Request& req);
  Result HeaderLine(std::string_view line, httplib::Request& req);
  // The blank line is in: what the header lines say together.
  Result HeadEnd(const httplib::Request& req) const;

  const Limits& limits_;
  size_t bytes_ = 0;               // of the consumed lines
  size_t lines_ = 0;               // consumed lines
  size_t scanned_ = 0;             // bytes of the pending partial line known to hold no LF
  size_t empty_lines_before_ = 0;  // ignored before the request line
  bool in_request_line_ = true;
  bool uri_too_long_ = false;
  bool unknown_method_ = false;
};

}  // namespace kit::http
