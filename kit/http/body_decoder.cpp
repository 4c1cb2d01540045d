/*
 * Decodes an HTTP message body from raw wire bytes handed to Feed in any number of pieces. A step
 * machine reads chunk-size lines, chunk data, the CRLF after each chunk and trailer lines, or
 * counts down a Content-Length, and passes the payload through an Inflater for gzip, deflate or
 * brotli when one is set, else straight to the receiver. Incomplete lines are kept in line_
 * between calls, and once the status leaves kMore, Feed takes no more bytes. Trailer lines and
 * bytes are limited by what the head left of the head limits.
 */
#include "kit/http/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

namespace kit::http {

// Undoes one Content-Encoding, taking exactly one whole stream.
class Inflater {
 public:
  enum class Result {
    kMore,     // all taken; the stream may go on or may have ended
    kBroken,   // not the coding, or bytes after the stream's end
    kRefused,  // the receiver returned false
  };
  virtual ~Inflater() = default;
  virtual Result Feed(const char* data, size_t n, const httplib::ContentReceiver& out) = 0;
  // The stream's end has been taken.
  bool Ended() const { return ended_; }

 protected:
  // What one step of inflating writes at most.
  static constexpr size_t kOutPiece = 16 << 10;
  // Set by a subclass once its library reports the stream's end; BodyEnds uses it to reject a
  // compressed body that was cut short.
  bool ended_ = false;
};

namespace {

// A chunk size with more significant hex digits would overflow 64 bits.
constexpr size_t kMaxChunkSizeDigits = 16;

// gzip, and deflate in its zlib wrapping; zlib tells the two apart by their
// first bytes, as the engine always has.
class ZlibInflater final : public Inflater {
 public:
  // Window bits 32 + MAX_WBITS ask zlib to detect a gzip or zlib header by itself; a failed init
  // leaves ready_ false, so every Feed reports kBroken.
  ZlibInflater() { ready_ = ::inflateInit2(&z_, 32 + MAX_WBITS) == Z_OK; }
  ~ZlibInflater() override {
    if (ready_) ::inflateEnd(&z_);
  }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  Result Feed(const char* data, size_t n, const httplib::ContentReceiver& out) override {
    // An empty piece after the end is allowed; any real byte after it is trailing data.
    if (!ready_ || (ended_ && n > 0)) return Result::kBroken;
    while (n > 0) {
      // avail_in is a uInt, so very large input is fed in pieces of at most UINT_MAX bytes.
      const auto piece = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      z_.avail_in = piece;
      data += piece;
      n -= piece;
      // Until the piece is taken and nothing more is pending.
      do {
        std::array<char, kOutPiece> buf;
        z_.next_out = reinterpret_cast<Bytef*>(buf.data());
        z_.avail_out = static_cast<uInt>(buf.size());
        const int rc = ::inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible in this call, so by itself it is not a
        // failure.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Result::kBroken;
        const size_t produced = buf.size() - z_.avail_out;
        if (produced > 0 && !out(buf.data(), produced)) return Result::kRefused;
        if (rc == Z_STREAM_END) {
          ended_ = true;
          // Input left in this piece, or in later pieces, after the stream's end makes the body
          // broken.
          return z_.avail_in > 0 || n > 0 ? Result::kBroken : Result::kMore;
        }
        // No progress with input left cannot happen with room for output.
        if (rc == Z_BUF_ERROR && z_.avail_in > 0) return Result::kBroken;
      } while (z_.avail_in > 0 || z_.avail_out == 0);
    }
    return Result::kMore;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class BrotliInflater final : public Inflater {
 public:
  BrotliInflater() : state_(::BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliInflater() override {
    if (state_ != nullptr) ::BrotliDecoderDestroyInstance(state_);
  }
  BrotliInflater(const BrotliInflater&) = delete;
  BrotliInflater& operator=(const BrotliInflater&) = delete;

  // Each pass decodes into a fresh 16 KiB buffer: NEEDS_MORE_OUTPUT loops for another buffer,
  // NEEDS_MORE_INPUT means every byte was taken, and SUCCESS marks the end and fails if input is
  // left over. A null state from a failed create reports kBroken.
  Result Feed(const char* data, size_t n, const httplib::ContentReceiver& out) override {
    if (state_ == nullptr || (ended_ && n > 0)) return Result::kBroken;
    const auto* next_in = reinterpret_cast<const uint8_t*>(data);
    size_t avail_in = n;
    for (;;) {
      std::array<char, kOutPiece> buf;
      auto* next_out = reinterpret_cast<uint8_t*>(buf.data());
      size_t avail_out = buf.size();
      const BrotliDecoderResult r =
          ::BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR) return Result::kBroken;
      const size_t produced = buf.size() - avail_out;
      if (produced > 0 && !out(buf.data(), produced)) return Result::kRefused;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return avail_in > 0 ? Result::kBroken : Result::kMore;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Result::kMore;
    }
  }

 private:
  BrotliDecoderState* state_;
};

// Bytes pass through unsigned char before std::tolower, which is defined only for those values and
// EOF.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

enum class Coding { kNone, kZlib, kBrotli, kUnknown };

// An empty name means no coding; names compare case-insensitively, so "GZIP" and "Deflate" both
// pick zlib.
Coding CodingOf(std::string_view name) {
  if (name.empty()) return Coding::kNone;
  if (EqualsNoCase(name, "gzip") || EqualsNoCase(name, "deflate")) return Coding::kZlib;
  if (EqualsNoCase(name, "br")) return Coding::kBrotli;
  return Coding::kUnknown;
}

// There is no Inflater for no coding or an unknown one; Payload then hands bytes on unchanged, and
// Feed refuses an unknown coding.
std::unique_ptr<Inflater> InflaterFor(Coding coding) {
  switch (coding) {
    case Coding::kZlib: return std::make_unique<ZlibInflater>();
    case Coding::kBrotli: return std::make_unique<BrotliInflater>();
    case Coding::kNone:
    case Coding::kUnknown: break;
  }
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the chunk extensions of a chunk-size line:
//   *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// where BWS is any run of spaces and tabs.
class ChunkExtensions {
 public:
  explicit ChunkExtensions(std::string_view s) : s_(s) {}

  // Each pass needs a ';', a name, and optionally '=' with a token or quoted string, so empty text
  // is valid and any trailing blank is not. "; a = 1 ;b" passes: ';', name a, '=', value 1, then
  // ';', name b.
  bool Valid() {
    while (i_ < s_.size()) {
      SkipBlanks();
      if (!Take(';')) return false;
      SkipBlanks();
      if (!Token()) return false;
      const size_t after_name = i_;
      SkipBlanks();
      if (Take('=')) {
        SkipBlanks();
        if (!Token() && !QuotedString()) return false;
      } else {
        i_ = after_name;  // the blanks come before the next ";", or are left over
      }
    }
    return true;
  }

 private:
  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool Take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Token() {
    const size_t start = i_;
    while (i_ < s_.size() && IsTokenChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  // DQUOTE *( qdtext / "\" any field value byte ) DQUOTE
  bool QuotedString() {
    if (!Take('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ == s_.size() || !IsFieldValueByte(static_cast<unsigned char>(s_[i_]))) return false;
        ++i_;
      } else if (!IsFieldValueByte(c)) {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// With no Content-Encoding header the body is plain; two or more headers are refused, and a list
// such as "gzip, br" is not one known name, so it is refused too.
bool BodyDecoder::Supports(const httplib::Headers& headers) {
  auto [begin, end] = headers.equal_range("Content-Encoding");
  if (begin == end) return true;
  if (std::next(begin) != end) return false;
  return CodingOf(begin->second) != Coding::kUnknown;
}

// The trailer gets what the head left of the head limits, floored at zero: max_head_bytes 8192
// after an 8000-byte head leaves 192 bytes, and max_header_count 100 with 30 head lines leaves 100
// + 2 - 30 = 72 lines.
BodyDecoder::BodyDecoder(Framing framing, const std::string& content_encoding, const Limits& limits, size_t head_bytes,
                         size_t head_lines)
    : framing_(framing),
      max_chunk_line_(limits.max_chunk_line_bytes),
      trailer_bytes_left_(limits.max_head_bytes > head_bytes ? limits.max_head_bytes - head_bytes : 0),
      trailer_lines_left_(limits.max_header_count + 2 > head_lines ? limits.max_header_count + 2 - head_lines : 0),
      inflater_(InflaterFor(CodingOf(content_encoding))),
      unknown_coding_(CodingOf(content_encoding) == Coding::kUnknown),
      step_(framing.kind == Framing::kChunked ? Step::kSizeLine : Step::kData),
      left_(framing.kind == Framing::kLength ? framing.length : 0) {
  // With no body or a zero length the decoder is done at once, and Feed takes nothing.
  if (framing.kind == Framing::kNone || (framing.kind == Framing::kLength && framing.length == 0)) {
    step_ = Step::kEnd;
    status_ = Status::kDone;
  }
}

BodyDecoder::~BodyDecoder() = default;

// Appends bytes up to and including the first LF, keeping a partial line in line_ for the next
// Feed, and returns true only when a whole line is buffered. If the addition would pass `bound`,
// it sets line_too_long_ and takes nothing.
bool BodyDecoder::TakeLine(std::string_view& data, size_t& consumed, size_t bound) {
  const auto lf = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
  const size_t n = lf ? static_cast<size_t>(lf - data.data()) + 1 : data.size();
  if (line_.size() + n > bound) {
    line_too_long_ = true;
    return false;
  }
  line_.append(data.data(), n);
  data.remove_prefix(n);
  consumed += n;
  wire_bytes_ += n;
  return lf != nullptr;
}

// Leading zeros do not count toward the 16-digit limit, so size * 16 cannot overflow; "1a;x=y\r\n"
// gives size 26 and checks ";x=y", and a zero size moves on to the trailer.
BodyDecoder::Status BodyDecoder::SizeLine() {
  std::string_view line = line_;
  if (!line.ends_with("\r\n")) return Status::kMalformed;
  line.remove_suffix(2);
  size_t digits = 0, significant = 0;
  uint64_t size = 0;
  for (; digits < line.size() && HexDigit(line[digits]) >= 0; ++digits) {
    if (significant > 0 || line[digits] != '0') ++significant;
    if (significant > kMaxChunkSizeDigits) return Status::kMalformed;
    size = size * 16 + static_cast<uint64_t>(HexDigit(line[digits]));
  }
  if (digits == 0) return Status::kMalformed;
  // Extensions are read within the line's bound and ignored.
  if (!ChunkExtensions(line.substr(digits)).Valid()) return Status::kMalformed;
  left_ = size;
  step_ = size == 0 ? Step::kTrailer : Step::kData;
  return Status::kMore;
}

// The empty line ends the body; every other trailer line must fit the remaining budgets and costs
// one line and its bytes, CRLF included.
BodyDecoder::Status BodyDecoder::TrailerLine() {
  if (!line_.ends_with("\r\n")) return Status::kMalformed;
  if (line_.size() == 2) return BodyEnds();
  if (trailer_lines_left_ == 0 || line_.size() > trailer_bytes_left_) return Status::kMalformed;
  if (!ParseFieldLine(std::string_view(line_).substr(0, line_.size() - 2))) return Status::kMalformed;
  --trailer_lines_left_;
  trailer_bytes_left_ -= line_.size();
  return Status::kMore;
}

// A compressed body whose stream never ended is kUndecodable even though its framing is complete.
BodyDecoder::Status BodyDecoder::BodyEnds() {
  step_ = Step::kEnd;
  if (inflater_ && !inflater_->Ended()) return Status::kUndecodable;
  return Status::kDone;
}

BodyDecoder::Status BodyDecoder::Payload(const char* data, size_t n, const httplib::ContentReceiver& out) {
  if (!inflater_) return out(data, n) ? Status::kMore : Status::kStopped;
  switch (inflater_->Feed(data, n, out)) {
    case Inflater::Result::kMore: return Status::kMore;
    case Inflater::Result::kBroken: return Status::kUndecodable;
    case Inflater::Result::kRefused: return Status::kStopped;
  }
  return Status::kUndecodable;
}

// `consumed` counts only this call's bytes. An unknown coding turns kMore into kUndecodable before
// any byte is taken, while a body already done keeps kDone.
BodyDecoder::Status BodyDecoder::Feed(std::string_view data, size_t& consumed, const httplib::ContentReceiver& out) {
  consumed = 0;
  if (status_ == Status::kMore && unknown_coding_) status_ = Status::kUndecodable;
  while (status_ == Status::kMore && !data.empty()) {
    switch (step_) {
      case Step::kSizeLine:
      case Step::kTrailer: {
        const bool trailer = step_ == Step::kTrailer;
        // The trailer bound is at least 2, so the closing empty line fits even when the byte
        // budget is spent.
        const size_t bound = trailer ? std::max<size_t>(trailer_bytes_left_, 2) : max_chunk_line_;
        if (!TakeLine(data, consumed, bound)) {
          if (line_too_long_) status_ = Status::kMalformed;
          break;
        }
        status_ = trailer ? TrailerLine() : SizeLine();
        line_.clear();
        break;
      }
      case Step::kData: {
        // Takes what both the remaining chunk or length and the piece allow: a chunk of 26 with 10
        // bytes available takes 10 and leaves 16.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
        consumed += n;
        wire_bytes_ += n;
        left_ -= n;
        status_ = Payload(data.data(), n, out);
        data.remove_prefix(n);
        // A length-framed body ends when its count reaches zero; a chunk still owes its CRLF.
        if (left_ == 0 && status_ == Status::kMore) {
          if (framing_.kind == Framing::kLength) {
            status_ = BodyEnds();
          } else {
            step_ = Step::kDataEnd;
          }
        }
        break;
      }
      case Step::kDataEnd:
        // The CRLF after a chunk's data, taken as a line that must be empty.
        if (!TakeLine(data, consumed, 2)) {
          if (line_too_long_) status_ = Status::kMalformed;
          break;
        }
        // With bound 2 a longer line has already failed as too long, and a two-byte line other
        // than CRLF fails here.
        status_ = line_ == "\r\n" ? Status::kMore : Status::kMalformed;
        line_.clear();
        step_ = Step::kSizeLine;
        break;
      case Step::kEnd: status_ = Status::kDone; break;
    }
  }
  return status_;
}

}  // namespace kit::http
