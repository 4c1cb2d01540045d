#include "kit/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kit::http {
namespace {

// What a parse produced: one line per part header, its content joined.
struct Parsed {
  std::string parts;    // "name|filename|content type\n" per part
  std::string content;  // "name=<bytes>\n" per part
  bool ok = false;
};

// Parses `body` fed in chunks of `chunk` bytes, each looked at as it comes
// (0: all at once).
Parsed Parse(const std::string& boundary, const std::string& body, size_t chunk) {
  Parsed out;
  std::vector<std::string> contents;
  std::vector<std::string> names;
  MultipartParser parser(
      boundary,
      [&](const httplib::MultipartFormData& part) {
        out.parts += part.name + "|" + part.filename + "|" + part.content_type + "\n";
        names.push_back(part.name);
        contents.emplace_back();
        return true;
      },
      [&](const char* data, size_t n) {
        contents.back().append(data, n);
        return true;
      },
      chunk == 0 ? MultipartParser::kBufferSize : chunk);
  bool fed = true;
  if (chunk == 0) chunk = body.size() + 1;
  for (size_t at = 0; at < body.size() && fed; at += chunk)
    fed = parser.Feed(body.data() + at, std::min(chunk, body.size() - at));
  out.ok = fed && parser.Finish();
  for (size_t i = 0; i < names.size(); ++i) out.content += names[i] + "=" + contents[i] + "\n";
  return out;
}

const std::string kB = "----xyz";

std::string Part(const std::string& headers, const std::string& content) {
  return "--" + kB + "\r\n" + headers + "\r\n" + content + "\r\n";
}
const std::string kEnd = "--" + kB + "--\r\n";

TEST(MultipartBoundaryTest, TakesTheParameterOfAFormDataType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;BOUNDARY=\"a b;c\"; charset=utf-8"), "a b;c");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; charset=utf-8; boundary=x"), "x");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"\""), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/mixed; boundary=x"), std::nullopt);
  EXPECT_EQ(MultipartBoundary("application/json"), std::nullopt);
  // At most 70 characters, as senders make them: a long one would cost a
  // scan of its length at every byte of a preamble that almost matches it.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(70, 'b')), std::string(70, 'b'));
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
}

TEST(MultipartParserTest, WellFormedBodiesGiveTheSamePartsInAnyChunking) {
  // Content that holds almost-delimiters, CRLFs and a boundary without its CRLF.
  const std::string tricky = "a\r\n--" + kB.substr(0, 5) + "\r\n-\r\n--x--" + kB + "\r\r\n";
  struct Case {
    std::string name, body, parts, content;
  };
  const std::vector<Case> cases = {
      {"one file part",
       Part("Content-Disposition: form-data; name=\"pkg\"; filename=\"p.tar.gz\"\r\n"
            "Content-Type: application/gzip\r\n",
            "PKG") +
           kEnd,
       "pkg|p.tar.gz|application/gzip\n", "pkg=PKG\n"},
      {"a value, an empty file and a tricky file",
       Part("Content-Disposition: form-data; name=other\r\n", "x") +
           Part("content-disposition: form-data; name=\"e\"; filename=\"\"\r\n", "") +
           Part("Content-Disposition: form-data; name=\"pkg\"; filename=\"a\\\"b;c.tgz\"\r\n", tricky) + kEnd,
       "other||\ne||\npkg|a\"b;c.tgz|\n", "other=x\ne=\npkg=" + tricky + "\n"},
      {"preamble, extra headers, padding and an epilogue",
       "preamble\r\n" +
           Part("Content-Disposition: form-data; name=\"pkg\"; filename=\"f\"\r\n"
                "Content-Transfer-Encoding: binary\r\n",
                "data") +
           "--" + kB + "--  \r\nepilogue --" + kB + "\r\ngarbage",
       "pkg|f|\n", "pkg=data\n"},
      {"blanks after a delimiter", "--" + kB + " \t\r\n\r\nv\r\n--" + kB + "--", "||\n", "=v\n"},
      {"as many blanks after a delimiter as are taken",
       "--" + kB + std::string(MultipartParser::kMaxPaddingBytes, ' ') + "\r\n\r\nv\r\n--" + kB +
           std::string(MultipartParser::kMaxPaddingBytes, '\t') + "\r\n\r\nw\r\n" + kEnd,
       "||\n||\n", "=v\n=w\n"},
      {"no part at all", kEnd, "", ""},
      {"another disposition type names no field", Part("Content-Disposition: attachment; name=\"pkg\"\r\n", "z") + kEnd,
       "||\n", "=z\n"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      Parsed p = Parse(kB, c.body, chunk);
      EXPECT_TRUE(p.ok);
      EXPECT_EQ(p.parts, c.parts);
      EXPECT_EQ(p.content, c.content);
    }
  }
}

TEST(MultipartParserTest, MalformedBodiesFail) {
  const std::string disposition = "Content-Disposition: form-data; name=\"pkg\"; filename=\"f\"\r\n";
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"empty body", ""},
      {"no delimiter", "just text"},
      {"cut in the content", "--" + kB + "\r\n" + disposition + "\r\ndat"},
      {"cut before the closing delimiter", Part(disposition, "data")},
      {"cut in the headers", "--" + kB + "\r\nContent-Disposition: form"},
      {"header line without a colon", Part("bogus header\r\n", "x") + kEnd},
      {"delimiter followed by garbage", "--" + kB + "xx\r\n" + disposition + "\r\nd\r\n" + kEnd},
      {"too many blanks after a delimiter",
       "--" + kB + std::string(MultipartParser::kMaxPaddingBytes + 1, ' ') + "\r\n" + disposition + "\r\nd\r\n" + kEnd},
      {"too many blanks after a later delimiter", Part(disposition, "d") + "--" + kB +
                                                      std::string(MultipartParser::kMaxPaddingBytes + 1, '\t') +
                                                      "\r\n" + disposition + "\r\ne\r\n" + kEnd},
      {"header block too large",
       Part(disposition + "X-Pad: " + std::string(MultipartParser::kMaxPartHeaderBytes, 'p') + "\r\n", "x") + kEnd},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      EXPECT_FALSE(Parse(kB, c.body, chunk).ok);
    }
  }
}

TEST(MultipartParserTest, LargeContentComesInLargePiecesAndARefusalStopsTheParse) {
  const std::string content(3 * MultipartParser::kBufferSize + 12345, 'c');
  const std::string body = Part("Content-Disposition: form-data; name=\"pkg\"; filename=\"f\"\r\n", content) + kEnd;
  size_t pieces = 0;
  size_t bytes = 0;
  int refuse_at = -1;  // the piece whose receiver refuses; -1 never
  auto run = [&] {
    pieces = bytes = 0;
    MultipartParser parser(
        kB, [](const httplib::MultipartFormData&) { return true; },
        [&](const char*, size_t n) {
          bytes += n;
          return static_cast<int>(pieces++) != refuse_at;
        });
    bool fed = true;
    // cpp-httplib hands the body on in 4 KiB reads.
    for (size_t at = 0; at < body.size() && fed; at += 4096)
      fed = parser.Feed(body.data() + at, std::min<size_t>(4096, body.size() - at));
    return fed && parser.Finish();
  };
  EXPECT_TRUE(run());
  EXPECT_EQ(bytes, content.size());
  EXPECT_LE(pieces, 5u);

  refuse_at = 1;
  EXPECT_FALSE(run());
  EXPECT_EQ(pieces, 2u);
}

// Blanks after a delimiter are taken as they come: what waits to be looked
// at again stays small however the body is split, so every byte costs the
// same (they were once kept and scanned again at every feed).
TEST(MultipartParserTest, PaddingIsLookedAtOnce) {
  const std::string pad(MultipartParser::kMaxPaddingBytes, ' ');
  std::string body;
  for (int i = 0; i < 4; ++i) {
    body += "--" + kB + pad + "\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) + "\"\r\n\r\nx\r\n";
  }
  body += kEnd;
  size_t parts = 0;
  MultipartParser parser(
      kB,
      [&](const httplib::MultipartFormData&) {
        ++parts;
        return true;
      },
      [](const char*, size_t) { return true; }, 1);
  size_t most_held = 0;
  for (char c : body) {
    ASSERT_TRUE(parser.Feed(&c, 1));
    most_held = std::max(most_held, parser.Held());
  }
  EXPECT_TRUE(parser.Finish());
  EXPECT_EQ(parts, 4u);
  // The longest header line.
  EXPECT_LE(most_held, 64u);
}

// The attack: megabytes of blanks after a delimiter (a few KiB on the wire
// with a gzip coding). The parse is refused once the bound is passed, after
// at most a buffer's worth of them, however many more would come.
TEST(MultipartParserTest, EndlessPaddingIsRefusedAfterItsBound) {
  for (const std::string& start :
       {"--" + kB, Part("Content-Disposition: form-data; name=\"a\"\r\n", "x") + "--" + kB}) {
    MultipartParser parser(
        kB, [](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
    ASSERT_TRUE(parser.Feed(start.data(), start.size()));
    const std::string blanks(4096, ' ');  // cpp-httplib hands a body on in 4 KiB reads
    const size_t most = MultipartParser::kBufferSize + MultipartParser::kMaxPaddingBytes + blanks.size();
    size_t fed = 0;
    bool refused = false;
    while (!refused && fed < most) {
      refused = !parser.Feed(blanks.data(), blanks.size());
      fed += blanks.size();
    }
    EXPECT_TRUE(refused) << "still taken after " << fed << " blanks";
    EXPECT_FALSE(parser.Finish());
  }
}

TEST(MultipartParserTest, AHeaderRefusalStopsBeforeAnyContent) {
  size_t content_calls = 0;
  MultipartParser parser(
      kB, [](const httplib::MultipartFormData&) { return false; },
      [&](const char*, size_t) {
        ++content_calls;
        return true;
      });
  const std::string body = Part("Content-Disposition: form-data; name=\"a\"\r\n", "x") + kEnd;
  EXPECT_FALSE(parser.Feed(body.data(), body.size()) && parser.Finish());
  EXPECT_FALSE(parser.Feed("more", 4));
  EXPECT_EQ(content_calls, 0u);
}

}  // namespace
}  // namespace kit::http
