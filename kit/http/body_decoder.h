#pragma once
// The body of a request as it comes off the wire: its framing undone (a
// length, or chunks) and then its Content-Encoding (gzip, deflate or br, the
// name's case ignored; see Supports). Bounded at every step: a chunk-size
// line with its extensions is at most Limits::max_chunk_line_bytes, and the
// trailer (read and dropped) counts against what the head left of the head's
// bounds. Bytes past the body's end are left unconsumed: they belong to the
// next request.
//
// It reads a body one way, the one HTTP/1.1 writes:
//   - a chunk-size line is the size in hex digits, then any extensions, each
//     ";" and a token, optionally "=" and a token or a quoted string, with
//     spaces and tabs only around ";" and "=", then CRLF;
//   - a trailer line is a field line (ParseFieldLine);
//   - a compressed body is exactly one whole stream: a byte after the
//     stream's end (however the bytes arrive), or a body that ends before the
//     stream does, does not decode.
// Anything else in the framing is kMalformed.
//
// Not safe for concurrent use: one decoder belongs to one body.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/http/head_parser.h"
#include "kit/http/limits.h"

namespace kit::http {

// Undoes one Content-Encoding (body_decoder.cpp).
class Inflater;

class BodyDecoder {
 public:
  enum class Status {
    kMore,         // the body goes on
    kDone,         // the body ended
    kMalformed,    // broken chunk framing, or a chunk line or trailer past its bound
    kUndecodable,  // the bytes do not decode as the Content-Encoding says
    kStopped,      // the receiver returned false
  };

  // Whether the Content-Encoding of a request with `headers` can be undone:
  // none (or an empty one), or one line naming gzip, deflate or br. A list of
  // codings, one on each of two lines, or an unknown name cannot.
  static bool Supports(const httplib::Headers& headers);

  // `head_bytes` and `head_lines`: what the request's head used of its bounds.
  // A `content_encoding` that Supports would refuse does not decode.
  BodyDecoder(Framing framing, const std::string& content_encoding, const Limits& limits, size_t head_bytes,
              size_t head_lines);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the bytes of `data` that belong to the body (`consumed` says how
  // many) and hands what they decode to on to `out`. After anything but
  // kMore, every later call gives the same status and consumes nothing.
  Status Feed(std::string_view data, size_t& consumed, const httplib::ContentReceiver& out);

  // Bytes of the body taken off the wire so far (framing included).
  uint64_t WireBytes() const { return wire_bytes_; }

 private:
  enum class Step { kSizeLine, kData, kDataEnd, kTrailer, kEnd };

  // Takes the rest of a line into line_; true once its LF is in.
  bool TakeLine(std::string_view& data, size_t& consumed, size_t bound);
  Status SizeLine();
  Status TrailerLine();
  Status Payload(const char* data, size_t n, const httplib::ContentReceiver& out);
  // The framing says the body is over: so must its coding.
  Status BodyEnds();

  const Framing framing_;
  const size_t max_chunk_line_;
  size_t trailer_bytes_left_;
  size_t trailer_lines_left_;
  std::unique_ptr<Inflater> inflater_;  // none: the bytes pass as they came
  bool unknown_coding_ = false;

  Step step_;
  Status status_ = Status::kMore;
  uint64_t left_ = 0;  // of the length, or of the current chunk
  std::string line_;   // a chunk-size or trailer line not complete yet
  bool line_too_long_ = false;
  uint64_t wire_bytes_ = 0;
};

}  // namespace kit::http
