// How the engine delimits requests: heads and bodies as their bytes come,
// chunked bodies bounded at every line, and framing that two servers could
// read two ways refused. Loopback only; a hostile body is a few MiB at most.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/http/body_decoder.h"
#include "kit/http/engine.h"
#include "kit/http/head_parser.h"
#include "tests/kit/http/encodings.h"
#include "tests/kit/http/serving.h"

namespace kit::http {
namespace {

using namespace std::chrono_literals;
using testing::BodyEcho;
using testing::Compressed;
using testing::RawConnection;
using testing::Serving;

constexpr std::string_view kBareBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A plain route, a streaming route and a counter of what the chain served.
class FramingTest : public ::testing::Test {
 protected:
  FramingTest() {
    engine_.Use([this](Exchange& ex, const Next& next) {
      ++served_;
      next(ex);
    });
    engine_.Handle("POST", "/creator", "CreateCreator", BodyEcho);
    engine_.HandleStreaming("POST", "/offline/upload-pkg", "UploadOfflinePkg", [](Exchange& ex) {
      std::string got;
      const bool ok = (*ex.content_reader)([&](const char* data, size_t n) {
        got.append(data, n);
        return true;
      });
      ex.res.status = ok ? 200 : 400;
      ex.res.set_content(ok ? "got " + got : "unreadable", "text/plain");
    });
    engine_.Handle("GET", "/online", "CheckOnlineMode", [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  }

  Engine engine_;
  std::atomic<int> served_{0};
};

// Sends `head`, then up to `flood` bytes of `filler` as fast as the server
// takes them (it may stop reading), and returns the reply the server gives
// within the read limit.
std::string SendFlood(int port, const std::string& head, char filler, size_t flood) {
  RawConnection conn(port, 10);
  conn.Send(head);
  const std::string piece(64 << 10, filler);
  for (size_t sent = 0; sent < flood;) {
    const ssize_t n = conn.TrySend(std::string_view(piece).substr(0, flood - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{conn.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) break;  // the server answered while the body was still coming
  }
  return conn.ReadAll();
}

// A chunk-size line, its extensions and the trailer are bounded like a head:
// past the bound the request ends at once with a refusal and its connection,
// whatever the method, path or route kind. Before, the engine held every
// byte of an endless line.
TEST_F(FramingTest, EndlessChunkLinesAndTrailersAreCutAtTheirBound) {
  Serving serving(engine_);
  struct Case {
    std::string name;
    std::string start;  // after the head
    char filler;        // sent without end after `start`
  };
  const std::vector<Case> cases = {
      {"chunk extension", "5;ext=", 'e'},
      {"leading zeros of a chunk size", "", '0'},
      {"one trailer line", "3\r\nabc\r\n0\r\nX-Trailer: ", 't'},
      {"many trailer lines", "3\r\nabc\r\n0\r\n", '\n'},
  };
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"POST", "/creator"}, {"POST", "/offline/upload-pkg"}, {"PUT", "/nowhere"}, {"DELETE", "/creator"}};
  struct Run {
    std::string name;
    std::string reply;
    Clock::duration took;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    for (const auto& [method, path] : targets) runs.push_back({c.name + ", " + method + " " + path, "", {}});
  }
  // All at once: each waits for its connection's end.
  std::vector<std::thread> clients;
  size_t i = 0;
  for (const Case& c : cases) {
    for (const auto& [method, path] : targets) {
      std::string head = method + " " + path +
                         " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n" +
                         c.start;
      char filler = c.filler;
      if (filler == '\n') {
        for (int line = 0; line < 200; ++line) head += "X-" + std::to_string(line) + ": v\r\n";
        filler = 'x';
      }
      clients.emplace_back([&, head, filler, run = &runs[i++]] {
        const auto start = Clock::now();
        run->reply = SendFlood(serving.Port(), head, filler, 4 << 20);
        run->took = Clock::now() - start;
      });
    }
  }
  for (auto& t : clients) t.join();
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_TRUE(run.reply.starts_with("HTTP/1.1 4")) << run.reply.substr(0, 200);
    EXPECT_NE(run.reply.find("\r\nConnection: close\r\n"), std::string::npos) << run.reply.substr(0, 300);
    EXPECT_LT(run.took, 9s);
  }
}

TEST_F(FramingTest, ChunkedBodiesWithinTheBoundsAreReadWholeAndTheConnectionGoesOn) {
  Serving serving(engine_);
  RawConnection conn(serving.Port(), 10);
  const std::string body = "3;name=value;other\r\nabc\r\n000002\r\nde\r\n0;last\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n";
  // One after the other on one connection: the bytes after each body are the
  // next request's.
  for (const std::string path : {"/creator", "/offline/upload-pkg"}) {
    conn.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + body);
  }
  conn.Send("GET /online HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = conn.ReadAll();
  const size_t first = replies.find("\r\n\r\ngot abcdeHTTP/1.1 200 ");
  EXPECT_NE(first, std::string::npos) << replies;
  EXPECT_NE(replies.find("\r\n\r\ngot abcdeHTTP/1.1 200 ", first + 1), std::string::npos) << replies;
  EXPECT_TRUE(replies.ends_with("\r\n\r\nok")) << replies;
  // Empty bodies end at once.
  for (const std::string framing : {"Content-Length: 0\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    RawConnection empty(serving.Port(), 10);
    empty.Send("POST /creator HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing);
    const std::string reply = empty.ReadAll();
    EXPECT_TRUE(reply.ends_with("\r\n\r\ngot ")) << reply;
  }
  EXPECT_EQ(served_.load(), 5);
}

// Framing that a proxy in front could read another way gets a bare 400 and
// the connection ends: nothing of it reaches the chain, and what followed it
// is never served as a request of its own.
TEST_F(FramingTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  Serving serving(engine_);
  const std::string smuggled = "GET /online HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"a list of lengths", "Content-Length: 5, 40\r\n"},
      {"a signed length", "Content-Length: +5\r\n"},
      {"a negative length", "Content-Length: -1\r\n"},
      {"a 23-digit length", "Content-Length: 10000000000000000000005\r\n"},
      {"a hex length", "Content-Length: 0x5\r\n"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n"},
      {"an unknown coding alone", "Transfer-Encoding: identity\r\n"},
      {"space before the colon", "Content-Length : 5\r\n"},
  };
  // All sent first, then read: each reply waits for its connection's end.
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const auto& [name, headers] : cases) {
    conns.push_back(std::make_unique<RawConnection>(serving.Port(), 10));
    conns.back()->Send("POST /creator HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n0\r\n\r\n" + smuggled);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(conns[i]->ReadAll(), kBareBadRequest);
    EXPECT_TRUE(conns[i]->Closed());
  }
  EXPECT_EQ(served_.load(), 0);

  // The same length repeated is one length.
  RawConnection conn(serving.Port(), 10);
  conn.Send("POST /creator HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello" + smuggled);
  const std::string reply = conn.ReadUntil("\r\n\r\nok");
  EXPECT_NE(reply.find("\r\n\r\ngot hello"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
}

// ------------------------------------------------------------ the parsers alone

// However a request's bytes are split between reads, the head and the body
// come out the same: each byte is looked at once, whatever arrives when.
TEST(HeadAndBodyParsersTest, AnySplitOfTheBytesGivesTheSameRequest) {
  const std::string head =
      "POST /creator/a%20b?x=1&y=%41 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Odd: v \r\n\r\n";
  const std::string body = "4;e=1\r\nwiki\r\n5\r\npedia\r\n0\r\nT: 1\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n";
  const std::string all = head + body + next;
  Limits limits;
  for (size_t cut1 = 0; cut1 <= all.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= all.size(); cut2 += 7) {
      SCOPED_TRACE(std::to_string(cut1) + "/" + std::to_string(cut2));
      const std::string pieces[] = {all.substr(0, cut1), all.substr(cut1, cut2 - cut1), all.substr(cut2)};
      HeadParser parser(limits);
      httplib::Request req;
      std::string pending;
      std::optional<BodyDecoder> decoder;
      std::string decoded;
      BodyDecoder::Status status = BodyDecoder::Status::kMore;
      for (const std::string& piece : pieces) {
        pending += piece;
        size_t consumed = 0;
        if (!decoder) {
          const HeadParser::Result r = parser.Parse(pending, consumed, req);
          pending.erase(0, consumed);
          if (r == HeadParser::Result::kMore) continue;
          ASSERT_EQ(r, HeadParser::Result::kDone);
          auto framing = FramingOf(req.headers);
          ASSERT_TRUE(framing);
          decoder.emplace(*framing, "", limits, parser.Bytes(), parser.Lines());
        }
        status = decoder->Feed(pending, consumed, [&](const char* d, size_t n) {
          decoded.append(d, n);
          return true;
        });
        pending.erase(0, consumed);
      }
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, "/creator/a b");
      EXPECT_EQ(req.get_param_value("y"), "A");
      EXPECT_EQ(req.get_header_value("X-Odd"), "v");
      EXPECT_EQ(status, BodyDecoder::Status::kDone);
      EXPECT_EQ(decoded, "wikipedia");
      EXPECT_EQ(pending, next);
    }
  }
}

// A compressed body is one whole stream, read the same however its bytes
// arrive: decoded whole (its output many times the reader's pieces), and
// undecodable with a byte after its end or with its last byte missing.
TEST(HeadAndBodyParsersTest, EachCodingTakesOneWholeStreamHoweverItIsSplit) {
  std::string data;
  for (int i = 0; data.size() < (300 << 10); ++i) data += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
  const Limits limits;
  for (const std::string coding : {"gzip", "deflate", "br"}) {
    const std::string stream = Compressed(coding, data);
    struct Body {
      std::string name, bytes;
      BodyDecoder::Status status;
    };
    const std::vector<Body> bodies = {
        {"whole", stream, BodyDecoder::Status::kDone},
        {"a byte after its end", stream + "x", BodyDecoder::Status::kUndecodable},
        {"cut short", stream.substr(0, stream.size() - 1), BodyDecoder::Status::kUndecodable}};
    for (const Body& body : bodies) {
      for (size_t piece : {size_t(1), size_t(13), size_t(4096), body.bytes.size()}) {
        SCOPED_TRACE(coding + ", " + body.name + ", pieces of " + std::to_string(piece));
        BodyDecoder decoder(Framing{Framing::kLength, body.bytes.size()}, coding, limits, 0, 0);
        std::string decoded;
        BodyDecoder::Status status = BodyDecoder::Status::kMore;
        for (size_t at = 0; at < body.bytes.size() && status == BodyDecoder::Status::kMore; at += piece) {
          size_t consumed = 0;
          status = decoder.Feed(std::string_view(body.bytes).substr(at, piece), consumed, [&](const char* d, size_t n) {
            decoded.append(d, n);
            return true;
          });
        }
        EXPECT_EQ(status, body.status);
        if (body.status == BodyDecoder::Status::kDone) {
          EXPECT_TRUE(decoded == data) << decoded.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace kit::http
