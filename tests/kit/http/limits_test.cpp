// The engine against clients that send what a client library would not: heads
// with unknown methods or control bytes, bodies too large or never finished,
// heads that never end, and more connections than the cap. Each bound is set
// small here so that the tests stay short; the waits they depend on are
// bounded, on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/fsx/unique_fd.h"
#include "kit/http/engine.h"
#include "kit/http/worker_pool.h"
#include "tests/kit/http/encodings.h"
#include "tests/kit/http/serving.h"
#include "tests/testing/wait.h"
#include "tools/common/loopback.h"

namespace kit::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::Serving;

// What the chain saw of each request, for tests that check it ran.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;  // "<method> <handler> <client ip>"
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

void Recording(Engine& engine, Seen& seen) {
  engine.Use([&seen](Exchange& ex, const Next& next) {
    next(ex);
    seen.Add(ex.req.method + " " + (ex.handler_name.empty() ? "-" : ex.handler_name) + " " +
             ex.req.get_header_value("X-Real-Ip") + " " + std::to_string(ex.res.status));
  });
}

// Answers the body's size, or the fault the engine found.
void BodyReport(Exchange& ex) {
  if (ex.body_fault) {
    ex.res.status = ex.body_fault->too_large ? 413 : 400;
    ex.res.set_content((ex.body_fault->too_large ? "too large: " : "unreadable: ") + ex.body_fault->text +
                           " held=" + std::to_string(ex.req.body.size()),
                       "text/plain");
    return;
  }
  ex.res.set_content("got " + std::to_string(ex.req.body.size()), "text/plain");
}

// Packed as tightly as zlib can: the bomb below stays small.
std::string Gzip(const std::string& data) { return testing::Zlib(data, 31, Z_BEST_COMPRESSION, 9); }

std::string Post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

// ------------------------------------------------------------ odd requests

TEST(EngineEdgeTest, UnknownMethodsAreAnsweredByTheChainWith404) {
  Engine engine;
  Seen seen;
  Recording(engine, seen);
  engine.Handle("GET", "/online", "CheckOnlineMode", [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  Serving serving(engine);
  for (const std::string method : {"FOO", "TRACE", "CONNECT", "PROPFIND"}) {
    SCOPED_TRACE(method);
    RawConnection conn(serving.Port(), 10);
    conn.Send(method + " /online HTTP/1.1\r\nHost: x\r\nX-Real-Ip: 10.1.2.3\r\nConnection: close\r\n\r\n");
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n404 page not found")) << reply;
    // The head was read whole: the chain saw its headers.
    ASSERT_FALSE(seen.Lines().empty());
    EXPECT_EQ(seen.Lines().back(), method + " - 10.1.2.3 404");
  }
  // A broken request line still gets the server's bare 400, unseen by the chain.
  const size_t before = seen.Lines().size();
  RawConnection conn(serving.Port(), 10);
  conn.Send("FOO /online HTTP/9\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn.ReadAll().starts_with("HTTP/1.1 400 "));
  EXPECT_EQ(seen.Lines().size(), before);
}

TEST(EngineEdgeTest, PathsDecodingToControlBytesAreRouted) {
  Engine engine;
  auto echo = [](Exchange& ex) {
    ex.res.set_content(ex.handler_name + "[" + ex.Param("creatorID") + "]", "text/plain");
  };
  engine.Handle("DELETE", "/creator/:creatorID", "TerminationCreator", echo);
  engine.Handle("GET", "/creator/:creatorID/checklist", "CheckEnv", echo);
  Serving serving(engine);
  auto client = serving.Client();
  auto res = client.Delete("/creator/%0aX");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "TerminationCreator[\nX]");
  res = client.Get("/creator/a%0d%0ab%00/checklist");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string("CheckEnv[a\r\nb\0]", 15));
}

TEST(EngineEdgeTest, PipelinedRequestsAreAllAnswered) {
  Engine engine;
  engine.Handle("GET", "/n/:n", "N", [](Exchange& ex) { ex.res.set_content("n" + ex.Param("n"), "text/plain"); });
  engine.Handle("POST", "/echo", "Echo", [](Exchange& ex) { ex.res.set_content(ex.req.body, "text/plain"); });
  Serving serving(engine);
  RawConnection conn(serving.Port(), 10);
  conn.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n" + Post("/echo", "body2") +
            "GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string reply = conn.ReadAll();
  EXPECT_NE(reply.find("\r\n\r\nn1HTTP/1.1 200 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nbody2HTTP/1.1 200 "), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nn3")) << reply;
}

// The engine's defaults: a client that connects and sends its first request
// after a few seconds (cpp-httplib's own limit was 5 s) is served.
TEST(EngineEdgeTest, AConnectionQuietForSecondsIsStillServed) {
  Engine engine;
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2",
                [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  Serving serving(engine);
  RawConnection conn(serving.Port(), 20);
  std::this_thread::sleep_for(6s);
  conn.Send("GET /api/v2/statuses HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string reply = conn.ReadAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
}

// ------------------------------------------------------------ time limits

TEST(EngineLimitsTest, KeptConnectionsCloseAfterTheIdleLimit) {
  Limits limits;
  limits.idle_timeout = 300ms;
  Engine engine(limits);
  engine.Handle("GET", "/x", "X", [](Exchange& ex) { ex.res.set_content("x", "text/plain"); });
  Serving serving(engine);
  RawConnection conn(serving.Port(), 20);
  conn.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = Clock::now();
  const std::string reply = conn.ReadAll();
  EXPECT_TRUE(conn.Closed());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nx")) << reply;
}

TEST(EngineLimitsTest, AHeadThatKeepsTricklingIsCutAtTheHeadLimit) {
  Limits limits;
  limits.head_timeout = 500ms;
  Engine engine(limits);
  std::atomic<int> served{0};
  engine.Handle("GET", "/x", "X", [&](Exchange&) { ++served; });
  Serving serving(engine);
  RawConnection conn(serving.Port(), 20);
  const auto start = Clock::now();
  conn.Send("GET /x HTTP/1.1\r\n");
  // One header byte every 100 ms: never silent for long, never done.
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    cut = ::send(conn.Fd(), "a", 1, MSG_NOSIGNAL) != 1;
    pollfd p{conn.Fd(), POLLIN, 0};
    cut = cut || ::poll(&p, 1, 0) > 0;
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_TRUE(conn.ReadAll().starts_with("HTTP/1.1 408 "));
  EXPECT_EQ(served.load(), 0);
}

TEST(EngineLimitsTest, ASilentBodyIsCutWhileOneThatKeepsComingMayTakeLong) {
  Limits limits;
  limits.silence_timeout = 1s;
  Engine engine(limits);
  std::mutex mu;
  std::string fault;
  engine.Handle("POST", "/plain", "Plain", [&](Exchange& ex) {
    std::lock_guard lock(mu);
    fault = ex.body_fault ? ex.body_fault->text : "none";
  });
  engine.HandleStreaming("POST", "/upload", "Upload", [](Exchange& ex) {
    size_t got = 0;
    const bool ok = (*ex.content_reader)([&](const char*, size_t n) {
      got += n;
      return true;
    });
    ex.res.set_content((ok ? "ok " : "failed ") + std::to_string(got), "text/plain");
  });
  Serving serving(engine);
  {
    RawConnection conn(serving.Port(), 20);
    conn.Send("POST /plain HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    conn.ReadAll();
    EXPECT_TRUE(conn.Closed());
    std::lock_guard lock(mu);
    EXPECT_EQ(fault, "i/o timeout");
  }
  // Twelve bytes 100 ms apart: longer than the limit in all, never silent for it.
  RawConnection conn(serving.Port(), 20);
  conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    conn.Send("u");
  }
  const std::string reply = conn.ReadAll();
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok 12")) << reply;
}

// ------------------------------------------------------------ size limits

TEST(EngineLimitsTest, BodiesPastTheBoundAreNotHeld) {
  Limits limits;
  limits.max_body_bytes = 1 << 20;
  Engine engine(limits);
  engine.Handle("POST", "/creator", "CreateCreator", BodyReport);
  Serving serving(engine);
  const std::string too_large = "too large: request body too large: more than 1048576 bytes held=0";
  struct Case {
    std::string name, request, reply;
  };
  const std::string at_bound(1 << 20, 'j');
  const std::string bomb = Gzip(std::string(64 << 20, '0'));  // 64 MiB in about 64 KiB
  const std::vector<Case> cases = {
      {"at the bound", Post("/creator", at_bound), "got 1048576"},
      {"one byte more", Post("/creator", at_bound + "j"), too_large},
      // Refused from its length alone: the test never sends the gigabyte.
      {"a declared gigabyte", "POST /creator HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n{", too_large},
      {"gzip within", Post("/creator", Gzip(at_bound), "Content-Encoding: gzip\r\n"), "got 1048576"},
      {"gzip bomb", Post("/creator", bomb, "Content-Encoding: gzip\r\n"), too_large},
      {"chunked bomb",
       "POST /creator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
           [&] {
             char size[32];
             std::snprintf(size, sizeof size, "%zx\r\n", bomb.size());
             return size + bomb + "\r\n0\r\n\r\n";
           }(),
       too_large},
      {"undecodable", Post("/creator", "not brotli at all", "Content-Encoding: br\r\n"),
       "unreadable: body does not decode as Content-Encoding \"br\" held=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(serving.Port(), 20);
    conn.Send(c.request);
    const std::string reply = conn.ReadUntil("\r\n\r\n" + c.reply);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.reply)) << reply.substr(0, 300);
    // The connection is not kept: the rest of the body may still be on its way.
    if (!c.reply.starts_with("got ")) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
  }
}

TEST(EngineLimitsTest, HeadsPastTheHeaderBoundAre431) {
  Engine engine;
  Seen seen;
  Recording(engine, seen);
  engine.Handle("GET", "/x", "X", [](Exchange& ex) { ex.res.set_content("x", "text/plain"); });
  Serving serving(engine);
  auto head = [](int headers) {
    std::string h = "GET /x HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < headers; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "Connection: close\r\n\r\n";
  };
  {
    RawConnection conn(serving.Port(), 20);
    conn.Send(head(99));
    EXPECT_TRUE(conn.ReadAll().ends_with("\r\n\r\nx"));
  }
  for (int headers : {101, 100000}) {
    SCOPED_TRACE(headers);
    RawConnection conn(serving.Port(), 20);
    const std::string h = head(headers);
    // The server stops reading at the bound; the rest may never be sent.
    conn.TrySend(h);
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Keep-Alive"), std::string::npos) << reply;
  }
  EXPECT_EQ(seen.Lines().size(), 1u);
}

// A head refused for its size or time is answered before the connection
// ends, also when its request line is what never ends.
TEST(EngineLimitsTest, HeadsCutForTimeOrSizeAreAnsweredWhereverTheyStop) {
  Limits limits;
  limits.head_timeout = 300ms;
  Engine engine(limits);
  Seen seen;
  Recording(engine, seen);
  Serving serving(engine);
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"request line unfinished", "GET /x HTT", "HTTP/1.1 408 "},
      {"headers unfinished", "GET /x HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"request line past the head bound", "GET /" + std::string(70 << 10, 'a'), "HTTP/1.1 414 "},
      {"request line past its own bound", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(serving.Port(), 10);
    conn.TrySend(c.request);
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply.substr(0, 200);
  }
  EXPECT_TRUE(seen.Lines().empty());
}

// A client that asks before it sends a body is told 413 at once when the
// declared length already decides it, not invited to send the body first.
TEST(EngineLimitsTest, ABodyDeclaredTooLargeGetsNoContinue) {
  Limits limits;
  limits.max_body_bytes = 1 << 20;
  Engine engine(limits);
  engine.Handle("POST", "/creator", "CreateCreator", BodyReport);
  Serving serving(engine);
  struct Case {
    std::string name, headers, reply;
  };
  const std::vector<Case> cases = {
      {"too large", "Content-Length: 1048577\r\n", "HTTP/1.1 413 "},
      {"within the bound", "Content-Length: 2\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
      // Its size is known only once it decodes.
      {"encoded", "Content-Length: 1048577\r\nContent-Encoding: gzip\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(serving.Port(), 10);
    conn.Send("POST /creator HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + c.headers + "\r\n");
    const std::string reply = conn.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
  }
}

// ------------------------------------------------------------ connections

TEST(EngineLimitsTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  Limits limits;
  limits.max_connections = 4;
  Engine engine(limits);
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2",
                [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  Serving serving(engine);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(serving.Port(), 20));
    stalled.back()->Send("GET /api/v2/statuses HTTP/1.1\r\nHo");
  }
  auto client = serving.Client();
  auto res = client.Get("/api/v2/statuses");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  // Of the twelve, all but the newest few (the cap is four) were closed, without a reply.
  std::vector<pollfd> fds;
  for (auto& conn : stalled) fds.push_back({conn->Fd(), POLLIN, 0});
  int closed = 0;
  ::tests::testing::WaitUntil(
      [&] {
        ::poll(fds.data(), fds.size(), 0);
        closed = 0;
        for (const pollfd& p : fds) closed += (p.revents & (POLLIN | POLLHUP)) != 0;
        return closed >= 8;
      },
      10s);
  for (const pollfd& p : fds) {
    char c;
    if (p.revents & (POLLIN | POLLHUP)) {
      EXPECT_LE(::recv(p.fd, &c, 1, MSG_DONTWAIT), 0);
    }
  }
  EXPECT_GE(closed, 8);
}

TEST(EngineLimitsTest, AtTheCapWithEveryRequestBusyANewConnectionIsRefusedAtOnce) {
  Limits limits;
  limits.max_connections = 3;
  Engine engine(limits);
  testing::Gate gate;
  gate.Route(engine, "/wait");
  engine.Handle("GET", "/x", "X", [](Exchange& ex) { ex.res.set_content("x", "text/plain"); });
  Serving serving(engine);
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      auto client = serving.Client();
      auto res = client.Get("/wait");
      EXPECT_TRUE(res && res->body == "released");
    });
  }
  ASSERT_TRUE(gate.WaitFor(3));
  {
    RawConnection conn(serving.Port(), 20);
    const auto start = Clock::now();
    conn.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 503 ")) << reply;
    EXPECT_LT(Clock::now() - start, 10s);
  }
  gate.Release();
  for (auto& t : busy) t.join();
  auto client = serving.Client();
  auto res = client.Get("/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "x");
}

// Lowers the process's soft descriptor limit to the lowest free descriptor
// number, so that no new descriptor can be had (the engine's and the test's
// alike), and restores it when it goes.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
      return;
    }
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0) {
      ADD_FAILURE() << "no descriptor to spare: " << std::strerror(errno);
      return;
    }
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    if (!lowered_) ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
  }
  ~NoNewDescriptors() {
    if (lowered_) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno);
    }
  }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

TEST(EngineLimitsTest, OutOfDescriptorsBelowTheCapTheLongestWaitingConnectionMakesRoom) {
  Engine engine;  // the cap sized by the descriptor limit at start, far above what is left below
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2",
                [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  Serving serving(engine);
  const std::string request = "GET /api/v2/statuses HTTP/1.1\r\nHost: x\r\n\r\n";
  // Kept connections, each answered once: the engine holds them, idle.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>(serving.Port(), 20));
    idle.back()->Send(request);
    ASSERT_TRUE(idle.back()->ReadUntil("ok").ends_with("ok"));
  }
  // The newcomer's socket is made while descriptors are still to be had.
  kit::fsx::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(probe.valid());
  timeval read_limit{20, 0};
  ::setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  sockaddr_in addr = tools::common::LoopbackAddress(serving.Port());

  NoNewDescriptors no_new_descriptors;
  const auto start = Clock::now();
  ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(probe.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (!reply.ends_with("ok") && (n = ::recv(probe.get(), buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("ok")) << reply;
  EXPECT_LT(Clock::now() - start, 5s) << "answered once a waiter made room, not when the idle limit ends one";
  // The one that made room is the one that waited longest; the others stay.
  const std::string first_reply = idle.front()->ReadUntil("ok");
  EXPECT_EQ(idle.front()->ReadAll(), first_reply);
  EXPECT_TRUE(idle.front()->Closed());
  for (size_t i = 1; i < idle.size(); ++i) {
    pollfd p{idle[i]->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "connection " << i;
  }
}

TEST(EngineLimitsTest, ABurstOfConnectsFitsTheListenQueue) {
  Engine engine;
  // Bound but not yet accepting: every connect waits in the listen queue.
  auto port = engine.BindToAnyPort("127.0.0.1");
  ASSERT_TRUE(port);
  constexpr int kConnects = 150;
  std::vector<kit::fsx::UniqueFd> fds;
  for (int i = 0; i < kConnects; ++i) {
    kit::fsx::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = owned.get();
    sockaddr_in addr = tools::common::LoopbackAddress(*port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(std::move(owned));
  }
  // A connect past the queue's length stays unanswered (its SYN is dropped).
  int established = 0;
  const auto deadline = Clock::now() + 2s;
  for (const kit::fsx::UniqueFd& owned : fds) {
    const int fd = owned.get();
    pollfd p{fd, POLLOUT, 0};
    const int wait = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, wait) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++established;
  }
  EXPECT_GE(established, 129);
  fds.clear();
  engine.Stop();
}

TEST(WorkerPoolTest, AWorkerWithoutAThreadIsRefusedAndEndedOnesAreJoined) {
  bool can_start = false;
  WorkerPool pool([&](std::function<void()> fn) -> kit::gerr::Result<kit::task::Task> {
    if (!can_start) return kit::gerr::Fail("start task: Resource temporarily unavailable");
    return kit::task::Task::Start(kit::ctx::Background(), [fn = std::move(fn)](const kit::ctx::Context&) { fn(); });
  });
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool.Start([&] { ++ran; }));
  EXPECT_EQ(pool.Threads(), 0u);

  can_start = true;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Start([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++ran;
    }));
  }
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ::tests::testing::WaitUntil([&] { return pool.Threads() == 0; }, 20s);
  pool.JoinEnded();
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace kit::http
