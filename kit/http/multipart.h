#pragma once
// A streaming reader of multipart/form-data bodies: the raw body goes in in
// chunks of any size, and each part comes out as its header followed by its
// content, handed on in pieces of about 128 KiB (larger when a larger chunk
// was fed at once). Memory stays at about that size whatever the body's size.
//
// The engine uses it for the multipart reads of streaming routes instead of
// cpp-httplib's own parser, which copies and scans every byte one at a time
// and hands content on in 4 KiB pieces (most of an upload's CPU time).
//
// Accepted: a preamble before the first delimiter and an epilogue after the
// closing one (both skipped), any part headers (Content-Disposition and
// Content-Type are read, others skipped), quoted or bare parameter values.
// Refused as malformed: a delimiter followed by anything but CRLF or "--", more
// than 4 KiB of blanks padding a delimiter, a part header line without ':', a
// part header block over 16 KiB, or a body that ends before the closing
// delimiter. What waits to be looked at again is small and bounded (the start
// of a delimiter, a header line in the making), and so is a delimiter's
// length, so the work is linear in the body's size whatever its shape.
//
// One parser belongs to one body; it is not shared between threads.

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kit::http {

// The boundary parameter of a multipart/form-data Content-Type value, with
// its quotes removed; nothing when the value is not multipart/form-data or
// has no usable boundary (an empty one, or one over kMaxBoundaryBytes).
std::optional<std::string> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  // Content is buffered up to this size before it is looked at and handed on:
  // large enough to save most write calls of a receiver that writes to a file,
  // small enough to stay in the CPU cache until it is written (measured with
  // 64 KiB to 1 MiB: a megabyte made the copy into the page cache slower).
  static constexpr size_t kBufferSize = size_t{128} << 10;
  static constexpr size_t kMaxPartHeaderBytes = 16 << 10;
  // Blanks between a delimiter and its line end (senders put none).
  static constexpr size_t kMaxPaddingBytes = 4 << 10;
  // The longest boundary the multipart format allows. Searching a body for
  // its delimiter may compare a boundary's length at each byte, so a longer
  // one would make the work grow with it.
  static constexpr size_t kMaxBoundaryBytes = 70;

  // `boundary` as MultipartBoundary gives it. `on_header` is called with the
  // name, filename and content type of each part (content left empty) before
  // its content; `on_content` with the part's bytes. Either returning false
  // stops the parse. The bytes fed are looked at once `buffer_size` of them
  // wait (tests make it small to see every way a body can be split).
  MultipartParser(std::string boundary, httplib::MultipartContentHeader on_header, httplib::ContentReceiver on_content,
                  size_t buffer_size = kBufferSize);

  // The next bytes of the body. False once a callback refused or the body is
  // malformed; every later call then does nothing and gives false.
  bool Feed(const char* data, size_t n);
  // The end of the body: handles what is still buffered. True when the
  // closing delimiter was reached and nothing failed.
  bool Finish();

  // The bytes fed and kept to be looked at again: below `buffer_size`, at
  // most the start of a delimiter or a header line in the making once they
  // were looked at.
  size_t Held() const { return buf_.size() - start_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kDone, kFailed };

  // Handles the buffered bytes as far as they go; `at_end` when no more come.
  void Process(bool at_end);
  // Each step consumes from the buffer and says whether it can go on.
  bool SkipPreamble(bool at_end);
  bool AfterDelimiter(bool at_end);
  bool ReadHeaderLine(bool at_end);
  bool ReadContent(bool at_end);
  std::string_view Pending() const { return std::string_view(buf_).substr(start_); }
  void Fail() { state_ = State::kFailed; }

  const std::string dash_boundary_;  // "--" boundary
  const std::string delimiter_;      // CRLF "--" boundary: ends a part's content
  const size_t buffer_size_;
  httplib::MultipartContentHeader on_header_;
  httplib::ContentReceiver on_content_;
  State state_ = State::kPreamble;
  std::string buf_;
  size_t start_ = 0;  // bytes of buf_ already handled
  httplib::MultipartFormData part_;
  size_t header_bytes_ = 0;   // of the current part's header block
  size_t padding_bytes_ = 0;  // blanks after the last delimiter
};

}  // namespace kit::http
