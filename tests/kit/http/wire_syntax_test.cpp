// One reading of what a client sends: each request of the table goes over a
// real loopback connection, once in one write and once one byte per write,
// followed by a plain request on the same connection. What comes back (every
// reply's status and body, whether it ends the connection, and whether the
// plain request after it is answered) is the same both ways, and is what
// HTTP/1.1 says: bytes that another parser on the path could read another
// way end the connection with a refusal, legitimate forms are served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/http/engine.h"
#include "tests/kit/http/encodings.h"
#include "tests/kit/http/serving.h"

namespace kit::http {
namespace {

using testing::BodyEcho;
using testing::Brotli;
using testing::Deflate;
using testing::Gzip;
using testing::RawConnection;
using testing::Serving;

// Sent after every case on its connection.
const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// A request hidden where a lenient reader would find it.
const std::string kSmuggled = "GET /online HTTP/1.1\r\nHost: x\r\n\r\n";

// The outcomes that recur: the request answered and the connection kept for
// the next one; a bare refusal that ends the connection; a chunked body
// refused as malformed.
const std::string kOk = "200 ok | 200 next +close";
const std::string kRefused = "400 +close";
const std::string kMalformedBody = "400 malformed body +close";
const std::string kUnsupportedCoding = "415 415 Unsupported Media Type +close";

// POST /creator with `headers` (after Host) and `body` sent as it is.
std::string Post(const std::string& headers, const std::string& body) {
  return "POST /creator HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}
std::string PostWithLength(const std::string& headers, const std::string& body) {
  return Post("Content-Length: " + std::to_string(body.size()) + "\r\n" + headers, body);
}
std::string PostChunked(const std::string& chunks) { return Post("Transfer-Encoding: chunked\r\n", chunks); }
// One chunk of a chunked body.
std::string Chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}
// GET `target` with `headers` after Host.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// The replies in `bytes`, each as "<status> <body>" with " +close" when it
// says "Connection: close", joined by " | "; " | <open>" when the server had
// not ended the connection by the read limit.
std::string Describe(std::string_view bytes, bool closed) {
  std::vector<std::string> replies;
  while (!bytes.empty()) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) {
      replies.push_back("<not a reply: " + std::string(bytes.substr(0, 60)) + ">");
      break;
    }
    const std::string_view head = bytes.substr(0, end + 2);
    size_t length = 0;
    if (const size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 18)));
    }
    std::string reply(head.substr(9, 3));
    const std::string_view body = bytes.substr(end + 4, length);
    if (!body.empty()) reply += " " + std::string(body);
    if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) reply += " +close";
    replies.push_back(std::move(reply));
    bytes.remove_prefix(std::min(bytes.size(), end + 4 + length));
  }
  if (!closed) replies.push_back("<open>");
  std::string out;
  for (const std::string& r : replies) out += (out.empty() ? "" : " | ") + r;
  return out;
}

// Sends `request` and then kNext on one connection, whole or one byte per
// write, and describes what came back.
std::string RoundTrip(int port, const std::string& request, bool byte_by_byte) {
  RawConnection conn(port, 5);
  int one = 1;
  ::setsockopt(conn.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string all = request + kNext;
  const size_t step = byte_by_byte ? 1 : all.size();
  // The server may end the connection before it has all of it.
  for (size_t at = 0; at < all.size(); at += step) {
    if (::send(conn.Fd(), all.data() + at, std::min(step, all.size() - at), MSG_NOSIGNAL) <= 0) break;
  }
  const std::string got = conn.ReadAll();
  return Describe(got, conn.Closed());
}

class WireSyntaxTest : public ::testing::Test {
 protected:
  WireSyntaxTest() {
    auto text = [](std::string body) { return [body](Exchange& ex) { ex.res.set_content(body, "text/plain"); }; };
    engine_.Handle("GET", "/online", "CheckOnlineMode", text("ok"));
    engine_.Handle("GET", "/next", "Next", text("next"));
    engine_.Handle("GET", "/", "Root", text("root"));
    engine_.Handle("GET", "/api/v2/statuses", "Statuses", text("statuses"));
    engine_.Handle("GET", "/probe", "Probe", [](Exchange& ex) {
      ex.res.set_content("probe=" + ex.req.get_header_value("X-Probe"), "text/plain");
    });
    engine_.Handle("GET", "/query", "Query",
                   [](Exchange& ex) { ex.res.set_content("a=" + ex.req.get_param_value("a"), "text/plain"); });
    engine_.Handle("POST", "/creator", "CreateCreator", BodyEcho);
  }

  Engine engine_;
};

TEST_F(WireSyntaxTest, EveryRequestIsReadOneWayWholeOrByteByByte) {
  const std::string gzip = Gzip("hello"), brotli = Brotli("hello");
  struct Case {
    std::string name, request, outcome;
  };
  const std::vector<Case> cases = {
      // Line ends: CRLF only.
      {"CRLF everywhere", Get("/online"), kOk},
      {"a bare LF ends the request line", "GET /online HTTP/1.1\nHost: x\r\n\r\n", kRefused},
      {"a bare LF ends a header line", "GET /online HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", kRefused},
      {"a bare LF ends the head", "GET /online HTTP/1.1\r\nHost: x\r\n\n", kRefused},
      {"a length on a line that ends in a bare LF",
       Post("Content-Length: " + std::to_string(kSmuggled.size()) + "\nX: y\r\n", kSmuggled), kRefused},
      {"a bare CR in the request line", "GET /onl\rine HTTP/1.1\r\nHost: x\r\n\r\n", kRefused},
      {"a bare CR in a header value", Get("/online", "X: a\rb\r\n"), kRefused},
      {"a bare CR as a line", Get("/online", "\r\r\n"), kRefused},
      // Folded lines and lines that start with whitespace.
      {"a header line that starts with a space", Post(" Content-Length: 5\r\n", "hello"), kRefused},
      {"a header line that starts with a tab", Get("/online", "\tX: y\r\n"), kRefused},
      {"a folded Transfer-Encoding", Post("Transfer-Encoding:\r\n chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), kRefused},
      {"spaces and tabs around a value", Get("/probe", "X-Probe: \t v  w \t\r\n"), "200 probe=v  w | 200 next +close"},
      // Header values are the bytes sent.
      {"percent escapes in a header value", Get("/probe", "X-Probe: a%41%0d%0a%00\r\n"),
       "200 probe=a%41%0d%0a%00 | 200 next +close"},
      {"a percent-escaped transfer coding", Post("Transfer-Encoding: %63hunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       kRefused},
      {"a percent-escaped length", Post("Content-Length: %35\r\n", "hello"), kRefused},
      {"percent escapes in the path and the query", Get("/q%75ery?a=%41"), "200 a=A | 200 next +close"},
      // Field syntax.
      {"every token character in a name", Get("/online", "!#$%&'*+-.^_`|~09AZaz: v\r\n"), kOk},
      {"obs-text in a value", Get("/probe", "X-Probe: caf\xc3\xa9\r\n"), "200 probe=caf\xc3\xa9 | 200 next +close"},
      {"an empty value", Get("/probe", "X-Probe:\r\n"), "200 probe= | 200 next +close"},
      {"a name that is not a token", Get("/online", "Fo@: x\r\n"), kRefused},
      {"an empty name", Get("/online", ": x\r\n"), kRefused},
      {"a line without a colon", Get("/online", "NoColon\r\n"), kRefused},
      {"a space before the colon", Get("/online", "X-A : y\r\n"), kRefused},
      {"a NUL in a value", Get("/online", std::string("X: a\0b\r\n", 8)), kRefused},
      {"a control byte in a value", Get("/online", "X: a\x01z\r\n"), kRefused},
      {"DEL in a value", Get("/online", "X: a\x7f\r\n"), kRefused},
      {"an empty Content-Length", Post("Content-Length:\r\n", kSmuggled), kRefused},
      {"an empty Transfer-Encoding beside a length", Post("Transfer-Encoding:\r\nContent-Length: 5\r\n", "hello"),
       kRefused},
      // HTTP/1.0 framing.
      {"HTTP/1.0 with a length", "POST /creator HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "200 got hello +close"},
      {"HTTP/1.0 chunked",
       "POST /creator HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       kRefused},
      // Connection: a list of options, case ignored.
      {"close", Get("/online", "Connection: close\r\n"), "200 ok +close"},
      {"Close", Get("/online", "Connection: Close\r\n"), "200 ok +close"},
      {"close in a list", Get("/online", "Connection: keep-alive, close\r\n"), "200 ok +close"},
      {"close on a second line", Get("/online", "Connection: keep-alive\r\nConnection: CLOSE\r\n"), "200 ok +close"},
      {"keep-alive on HTTP/1.1", Get("/online", "Connection: keep-alive\r\n"), kOk},
      {"HTTP/1.0", "GET /online HTTP/1.0\r\n\r\n", "200 ok +close"},
      {"HTTP/1.0 keep-alive", "GET /online HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kOk},
      {"HTTP/1.0 Keep-Alive", "GET /online HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", kOk},
      {"HTTP/1.0 keep-alive and close", "GET /online HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "200 ok +close"},
      {"HTTP/1.1 expecting 100-continue", PostWithLength("Expect: 100-continue\r\n", "hello"),
       "100 | 200 got hello | 200 next +close"},
      {"HTTP/1.0 expecting 100-continue",
       "POST /creator HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "200 got hello +close"},
      // Host: exactly one on HTTP/1.1, at most one on HTTP/1.0.
      {"HTTP/1.1 without Host", "GET /online HTTP/1.1\r\n\r\n", kRefused},
      {"two Host lines", Get("/online", "Host: y\r\n"), kRefused},
      {"an empty Host", "GET /online HTTP/1.1\r\nHost:\r\n\r\n", kOk},
      {"HTTP/1.0 with two Host lines", "GET /online HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", kRefused},
      // Legitimate forms.
      {"a CRLF before the request line", "\r\n" + Get("/online"), kOk},
      {"a CRLF after a body", PostWithLength("", "hello") + "\r\n", "200 got hello | 200 next +close"},
      {"many CRLFs before the request line",
       [] {
         std::string crlfs;
         for (int i = 0; i < 40; ++i) crlfs += "\r\n";
         return crlfs;
       }() +
           Get("/online"),
       kRefused},
      {"a bare LF before the request line", "\n" + Get("/online"), kRefused},
      {"a ? inside the query", Get("/query?a=b?c"), "200 a=b?c | 200 next +close"},
      {"an absolute-form target", Get("http://x/api/v2/statuses"), "200 statuses | 200 next +close"},
      {"an absolute-form target with a port and a query", Get("HTTP://x:80/query?a=1"), "200 a=1 | 200 next +close"},
      {"an absolute-form target without a path", Get("http://x"), "200 root | 200 next +close"},
      // Chunk-size lines: the size, then extensions of tokens or quoted strings.
      {"chunk extensions as written", PostChunked("5 ; a = b ;c=\"q \\\" \t\"\r\nhello\r\n0;last\r\nX-Sum: 1\r\n\r\n"),
       "200 got hello | 200 next +close"},
      {"a space after the size", PostChunked("5 \r\nhello\r\n0\r\n\r\n"), kMalformedBody},
      {"an empty extension", PostChunked("5;\r\nhello\r\n0\r\n\r\n"), kMalformedBody},
      {"an unbalanced quote", PostChunked("5;a=\"b\r\nhello\r\n0\r\n\r\n"), kMalformedBody},
      {"a bare CR in an extension", PostChunked("5;a=b\rc\r\nhello\r\n0\r\n\r\n"), kMalformedBody},
      {"an extension value that is no token", PostChunked("5;a=b@c\r\nhello\r\n0\r\n\r\n"), kMalformedBody},
      {"a trailer line with a bare CR", PostChunked("5\r\nhello\r\n0\r\nX: a\rb\r\n\r\n"), kMalformedBody},
      {"a trailer line without a colon", PostChunked("5\r\nhello\r\n0\r\nNoColon\r\n\r\n"), kMalformedBody},
      // Range is ignored.
      {"a range", Get("/online", "Range: bytes=0-0\r\n"), kOk},
      {"a range past the end", Get("/online", "Range: bytes=500-600\r\n"), kOk},
      {"a range of another unit", Get("/online", "Range: lines=1-2\r\n"), kOk},
      {"a range on a POST", PostWithLength("Range: bytes=0-1\r\n", "hello"), "200 got hello | 200 next +close"},
      // Content-Encoding: one of gzip, deflate and br, and nothing after its end.
      {"gzip", PostWithLength("Content-Encoding: gzip\r\n", gzip), "200 got hello | 200 next +close"},
      {"GZIP", PostWithLength("Content-Encoding: GZIP\r\n", gzip), "200 got hello | 200 next +close"},
      {"deflate", PostWithLength("Content-Encoding: deflate\r\n", Deflate("hello")), "200 got hello | 200 next +close"},
      {"br", PostWithLength("Content-Encoding: br\r\n", brotli), "200 got hello | 200 next +close"},
      {"gzip in two chunks",
       Post("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n",
            Chunk(gzip.substr(0, 3)) + Chunk(gzip.substr(3)) + "0\r\n\r\n"),
       "200 got hello | 200 next +close"},
      {"bytes after a gzip stream in a chunk of their own",
       Post("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n", Chunk(gzip) + Chunk("junk") + "0\r\n\r\n"),
       "400 body does not decode as Content-Encoding \"gzip\" +close"},
      {"two codings", PostWithLength("Content-Encoding: gzip, br\r\n", brotli), kUnsupportedCoding},
      {"two coding lines", PostWithLength("Content-Encoding: gzip\r\nContent-Encoding: br\r\n", brotli),
       kUnsupportedCoding},
      {"x-brotli", PostWithLength("Content-Encoding: x-brotli\r\n", brotli), kUnsupportedCoding},
      {"a name that contains br", PostWithLength("Content-Encoding: abr\r\n", brotli), kUnsupportedCoding},
      {"an unknown coding", PostWithLength("Content-Encoding: x-foo\r\n", "hello"), kUnsupportedCoding},
      {"bytes after a gzip stream", PostWithLength("Content-Encoding: gzip\r\n", gzip + "junk"),
       "400 body does not decode as Content-Encoding \"gzip\" +close"},
      {"bytes after a brotli stream", PostWithLength("Content-Encoding: br\r\n", brotli + "junk"),
       "400 body does not decode as Content-Encoding \"br\" +close"},
      {"a gzip stream cut short", PostWithLength("Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() - 4)),
       "400 body does not decode as Content-Encoding \"gzip\" +close"},
  };

  Serving serving(engine_);
  // Every case on its own connections at once: a refused one waits for its
  // connection's end.
  std::vector<std::string> whole(cases.size()), split(cases.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] { whole[i] = RoundTrip(serving.Port(), cases[i].request, false); });
    clients.emplace_back([&, i] { split[i] = RoundTrip(serving.Port(), cases[i].request, true); });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(whole[i], cases[i].outcome) << "sent whole";
    EXPECT_EQ(split[i], cases[i].outcome) << "sent one byte per write";
  }
}

// A CRLF that a client sends after a body begins no request: the connection
// goes on waiting as an idle one, not as one whose head is late.
TEST(WireSyntaxIdleTest, ACrlfAfterABodyLeavesTheConnectionIdle) {
  Limits limits;
  limits.head_timeout = std::chrono::milliseconds(200);
  Engine engine(limits);
  engine.Handle("POST", "/creator", "CreateCreator", [](Exchange& ex) { ex.res.set_content("got", "text/plain"); });
  engine.Handle("GET", "/next", "Next", [](Exchange& ex) { ex.res.set_content("next", "text/plain"); });
  Serving serving(engine);
  RawConnection conn(serving.Port(), 10);
  conn.Send(PostWithLength("", "hello") + "\r\n");
  conn.ReadUntil("\r\n\r\ngot");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  conn.Send(kNext);
  const std::string replies = conn.ReadAll();
  EXPECT_EQ(Describe(replies, conn.Closed()), "200 got | 200 next +close");
}

}  // namespace
}  // namespace kit::http
