// Fuzz target of the request reader: the bytes a client sends on one
// connection, read as the engine reads them (HeadParser for a head, the
// framing it declares, BodyDecoder for the body, then the next request on the
// same bytes) until the input ends or a request is refused.
//
// The first two bytes of an input choose where the rest is cut into two
// reads. The reading must not depend on where reads end: the rest is read
// whole, cut there, and (when short) one byte at a time, and the three
// transcripts (each request's head, framing and decoded body, and how reading
// stopped) must be equal; a difference aborts, as a sanitizer report does.
//
// `./dev.sh fuzz` builds it with libFuzzer; in the other builds the seed
// corpus beside it runs through it as a test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/http/body_decoder.h"
#include "kit/http/head_parser.h"
#include "kit/http/limits.h"

namespace {

using kit::http::BodyDecoder;
using kit::http::Framing;
using kit::http::HeadParser;

// Small bounds, so that inputs of a few KiB reach them.
kit::http::Limits FuzzLimits() {
  kit::http::Limits limits;
  limits.max_body_bytes = size_t(64) << 10;
  limits.max_header_count = 16;
  limits.max_head_bytes = size_t(2) << 10;
  limits.max_chunk_line_bytes = 64;
  return limits;
}

// Inputs up to this size are also read one byte at a time.
constexpr size_t kBytewiseUpTo = 2048;

const char* NameOf(HeadParser::Result r) {
  switch (r) {
    case HeadParser::Result::kMore: return "more";
    case HeadParser::Result::kDone: return "done";
    case HeadParser::Result::kBadRequest: return "400";
    case HeadParser::Result::kUriTooLong: return "414";
    case HeadParser::Result::kTooLarge: return "431";
  }
  return "?";
}

const char* NameOf(BodyDecoder::Status s) {
  switch (s) {
    case BodyDecoder::Status::kMore: return "more";
    case BodyDecoder::Status::kDone: return "done";
    case BodyDecoder::Status::kMalformed: return "malformed";
    case BodyDecoder::Status::kUndecodable: return "undecodable";
    case BodyDecoder::Status::kStopped: return "too large";
  }
  return "?";
}

void Describe(const httplib::Request& req, std::string& out) {
  out += "request [" + req.method + "] [" + req.target + "] [" + req.version + "] path [" + req.path + "]\n";
  for (const auto& [name, value] : req.headers) out += "  header [" + name + "] [" + value + "]\n";
  for (const auto& [name, value] : req.params) out += "  param [" + name + "] [" + value + "]\n";
}

void Describe(const Framing& framing, std::string& out) {
  switch (framing.kind) {
    case Framing::kNone: out += "framing none\n"; break;
    case Framing::kLength: out += "framing length " + std::to_string(framing.length) + "\n"; break;
    case Framing::kChunked: out += "framing chunked\n"; break;
  }
}

// One connection's reading, fed piece by piece; what it read goes to a
// transcript.
class Reader {
 public:
  explicit Reader(const kit::http::Limits& limits) : limits_(limits) { NextRequest(); }

  void Feed(std::string_view piece) {
    pending_.append(piece);
    while (!over_ && Step()) {
    }
  }

  std::string Finish() {
    if (!over_) {
      transcript_ += decoder_ ? "ended in a body" : "ended in a head";
      transcript_ += ", " + std::to_string(pending_.size()) + " bytes unread\n";
    }
    return std::move(transcript_);
  }

 private:
  // One step of reading; false when it needs more input or reading is over.
  bool Step() { return decoder_ ? BodyStep() : HeadStep(); }

  bool HeadStep() {
    size_t consumed = 0;
    const HeadParser::Result r = parser_->Parse(pending_, consumed, req_);
    pending_.erase(0, consumed);
    if (r == HeadParser::Result::kMore) return false;
    if (r != HeadParser::Result::kDone) return Stop(std::string("head refused: ") + NameOf(r));
    Describe(req_, transcript_);
    const std::optional<Framing> framing = kit::http::FramingOf(req_.headers);
    if (!framing) return Stop("framing refused");
    Describe(*framing, transcript_);
    decoder_ = std::make_unique<BodyDecoder>(*framing, req_.get_header_value("Content-Encoding"), limits_,
                                             parser_->Bytes(), parser_->Lines());
    return true;
  }

  bool BodyStep() {
    size_t consumed = 0;
    const BodyDecoder::Status s = decoder_->Feed(pending_, consumed, [this](const char* data, size_t n) {
      if (n > limits_.max_body_bytes - body_.size()) return false;
      body_.append(data, n);
      return true;
    });
    pending_.erase(0, consumed);
    if (s == BodyDecoder::Status::kMore) return false;
    if (s != BodyDecoder::Status::kDone) return Stop(std::string("body refused: ") + NameOf(s));
    transcript_ += "body of " + std::to_string(decoder_->WireBytes()) + " bytes on the wire [" + body_ + "]\n";
    NextRequest();
    return true;
  }

  bool Stop(const std::string& why) {
    transcript_ += why + "\n";
    over_ = true;
    return false;
  }

  void NextRequest() {
    parser_ = std::make_unique<HeadParser>(limits_);
    req_ = httplib::Request();
    decoder_.reset();
    body_.clear();
  }

  const kit::http::Limits& limits_;
  std::string pending_;  // read, not yet consumed
  std::unique_ptr<HeadParser> parser_;
  httplib::Request req_;
  std::unique_ptr<BodyDecoder> decoder_;  // set while a body is read
  std::string body_;
  std::string transcript_;
  bool over_ = false;
};

std::string ReadInPieces(std::string_view input, const std::vector<size_t>& cuts) {
  static const kit::http::Limits limits = FuzzLimits();
  Reader reader(limits);
  size_t from = 0;
  for (size_t cut : cuts) {
    reader.Feed(input.substr(from, cut - from));
    from = cut;
  }
  reader.Feed(input.substr(from));
  return reader.Finish();
}

// Control bytes and bytes past ASCII as \xHH, lines kept.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void ExpectSame(const std::string& whole, const std::string& other, const char* how) {
  if (whole == other) return;
  std::fprintf(stderr, "read whole:\n%s\nread %s:\n%s\n", Printable(whole).c_str(), how, Printable(other).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t cut = (size_t(data[0]) | size_t(data[1]) << 8) % (input.size() + 1);
  const std::string whole = ReadInPieces(input, {});
  ExpectSame(whole, ReadInPieces(input, {cut}), "cut in two");
  if (input.size() <= kBytewiseUpTo) {
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < input.size(); ++i) every_byte.push_back(i);
    ExpectSame(whole, ReadInPieces(input, every_byte), "one byte at a time");
  }
  return 0;
}
