#include "kit/http/body_decoder.h"

#include <algorithm>
#include <cstring>

namespace kit::http {
namespace {

// A chunk size with more significant hex digits would overflow 64 bits.
constexpr size_t kMaxChunkSizeDigits = 16;

std::unique_ptr<httplib::detail::decompressor> DecompressorFor(const std::string& encoding) {
  if (encoding == "gzip" || encoding == "deflate") return std::make_unique<httplib::detail::gzip_decompressor>();
  if (encoding.find("br") != std::string::npos) return std::make_unique<httplib::detail::brotli_decompressor>();
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BodyDecoder::BodyDecoder(Framing framing, const std::string& content_encoding, const Limits& limits, size_t head_bytes,
                         size_t head_lines)
    : framing_(framing),
      max_chunk_line_(limits.max_chunk_line_bytes),
      trailer_bytes_left_(limits.max_head_bytes > head_bytes ? limits.max_head_bytes - head_bytes : 0),
      trailer_lines_left_(limits.max_header_count + 2 > head_lines ? limits.max_header_count + 2 - head_lines : 0),
      decompressor_(DecompressorFor(content_encoding)),
      step_(framing.kind == Framing::kChunked ? Step::kSizeLine : Step::kData),
      left_(framing.kind == Framing::kLength ? framing.length : 0) {
  if (decompressor_ && !decompressor_->is_valid()) decompressor_invalid_ = true;
  if (framing.kind == Framing::kNone || (framing.kind == Framing::kLength && framing.length == 0)) {
    step_ = Step::kEnd;
    status_ = Status::kDone;
  }
}

BodyDecoder::~BodyDecoder() = default;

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
  // Extensions (";name=value...") are read within the line's bound and ignored.
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return Status::kMalformed;
  left_ = size;
  step_ = size == 0 ? Step::kTrailer : Step::kData;
  return Status::kMore;
}

BodyDecoder::Status BodyDecoder::TrailerLine() {
  if (!line_.ends_with("\r\n")) return Status::kMalformed;
  if (line_.size() == 2) {
    step_ = Step::kEnd;
    return Status::kDone;
  }
  if (trailer_lines_left_ == 0 || line_.size() > trailer_bytes_left_) return Status::kMalformed;
  --trailer_lines_left_;
  trailer_bytes_left_ -= line_.size();
  return Status::kMore;
}

BodyDecoder::Status BodyDecoder::Payload(const char* data, size_t n, const httplib::ContentReceiver& out) {
  if (!decompressor_) return out(data, n) ? Status::kMore : Status::kStopped;
  bool refused = false;
  const bool ok = decompressor_->decompress(data, n, [&](const char* d, size_t m) {
    refused = !out(d, m);
    return !refused;
  });
  if (refused) return Status::kStopped;
  return ok ? Status::kMore : Status::kUndecodable;
}

BodyDecoder::Status BodyDecoder::Feed(std::string_view data, size_t& consumed, const httplib::ContentReceiver& out) {
  consumed = 0;
  if (status_ == Status::kMore && decompressor_invalid_) status_ = Status::kUndecodable;
  while (status_ == Status::kMore && !data.empty()) {
    switch (step_) {
      case Step::kSizeLine:
      case Step::kTrailer: {
        const bool trailer = step_ == Step::kTrailer;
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
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
        consumed += n;
        wire_bytes_ += n;
        left_ -= n;
        status_ = Payload(data.data(), n, out);
        data.remove_prefix(n);
        if (left_ == 0 && status_ == Status::kMore) {
          if (framing_.kind == Framing::kLength) {
            step_ = Step::kEnd;
            status_ = Status::kDone;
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
