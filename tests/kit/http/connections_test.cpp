// What waiting clients cost the engine: connections that are idle, never
// speak or trickle a body hold no thread and cannot keep others out. Each
// bound is set small so that the tests stay short; loopback only, a few
// hundred connections at most.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/http/engine.h"
#include "tests/kit/http/serving.h"

namespace kit::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::Serving;

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

void Routes(Engine& engine) {
  engine.Handle("GET", "/online", "CheckOnlineMode", [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  engine.Handle("POST", "/creator", "CreateCreator", [](Exchange& ex) {
    ex.res.status = ex.body_fault ? 400 : 200;
    ex.res.set_content(ex.body_fault ? ex.body_fault->text : "got " + std::to_string(ex.req.body.size()), "text/plain");
  });
  engine.HandleStreaming("POST", "/offline/upload-pkg", "UploadOfflinePkg", [](Exchange& ex) {
    // The handler's own work before it reads does not count against the body.
    if (ex.req.has_header("X-Work-First")) std::this_thread::sleep_for(1200ms);
    size_t got = 0;
    const bool ok = (*ex.content_reader)([&](const char*, size_t n) {
      got += n;
      return true;
    });
    ex.res.status = ok ? 200 : 400;
    ex.res.set_content((ok ? "got " : "failed after ") + std::to_string(got), "text/plain");
  });
}

std::string BodyHead(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

// Idle connections, connections that never speak and heads that never end
// cost a descriptor each, not a thread; a request is still answered at once.
TEST(EngineConnectionsTest, WaitingConnectionsHoldNoThread) {
  Limits limits;
  limits.max_connections = 400;
  Engine engine(limits);
  Routes(engine);
  Serving serving(engine);
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 300; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(serving.Port(), 20));
    switch (i % 3) {
      case 0: break;  // never speaks
      case 1: waiting.back()->Send("GET /online HTTP/1.1\r\nHo"); break;
      case 2:  // kept alive after a request
        waiting.back()->Send("GET /online HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(waiting.back()->ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
        break;
    }
  }
  auto client = serving.Client();
  auto res = client.Get("/online");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_LT(ThreadsOfThisProcess() - before, 30);
}

// Clients that send their next request the moment a reply arrives, on many
// kept connections at once, race the worker that lets the connection go:
// every request is answered, none twice.
TEST(EngineConnectionsTest, FastClientsOnKeptConnectionsAreAllAnswered) {
  Engine engine;
  Routes(engine);
  Serving serving(engine);
  constexpr int kClients = 24, kRounds = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConnection conn(serving.Port(), 20);
      const std::string request = "GET /online HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string received;
      size_t replies = 0, expected = 0;
      char buf[4096];
      for (int r = 0; r < kRounds; ++r) {
        // Every third round sends two requests at once.
        const int n = r % 3 == 0 ? 2 : 1;
        std::string out;
        for (int k = 0; k < n; ++k) out += request;
        conn.Send(out);
        expected += n;
        while (replies < expected) {
          const ssize_t got = ::recv(conn.Fd(), buf, sizeof buf, 0);
          if (got <= 0) return;
          received.append(buf, static_cast<size_t>(got));
          for (size_t at; (at = received.find("\r\n\r\nok")) != std::string::npos;) {
            ++replies;
            received.erase(0, at + 6);
          }
        }
      }
      answered += static_cast<int>(replies);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * (kRounds + (kRounds + 2) / 3));
}

// Bodies trickled a byte at a time fall below the minimum rate: they are
// ended after the grace period, and at the connection cap they make room for
// new clients, who are all served while the trickling goes on. A body that
// keeps a fair rate, or whose handler works before it reads, is never cut.
TEST(EngineConnectionsTest, TricklingBodiesNeitherLastNorKeepOthersOut) {
  Limits limits;
  limits.max_connections = 16;
  limits.min_body_rate = 2000;
  limits.body_rate_grace = 500ms;
  Engine engine(limits);
  Routes(engine);
  Serving serving(engine);

  // A slow body on its own: ended once the grace has passed.
  {
    RawConnection conn(serving.Port(), 10);
    conn.Send(BodyHead("/creator", 1000) + "x");
    const auto start = Clock::now();
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    EXPECT_NE(reply.find("request body too slow: less than 2000 bytes/s"), std::string::npos) << reply;
    EXPECT_LT(Clock::now() - start, 5s);
  }

  // Twice the cap of trickling bodies to one route, each replaced as soon as
  // it ends, as an attack tool keeps them; new clients meanwhile.
  for (const std::string path : {"/creator", "/offline/upload-pkg"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> attacking{true};
    std::thread attacker([&] {
      std::vector<std::unique_ptr<RawConnection>> slow(32);
      while (attacking.load()) {
        for (auto& conn : slow) {
          if (!conn) {
            conn = std::make_unique<RawConnection>(serving.Port(), 10);
            const std::string head = BodyHead(path, 100000);
            (void)::send(conn->Fd(), head.data(), head.size(), MSG_NOSIGNAL);
          }
          if (conn->TrySend("z") != 1) conn.reset();
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    int answered = 0, refused = 0;
    for (const auto end = Clock::now() + 1s; Clock::now() < end;) {
      RawConnection conn(serving.Port(), 10);
      conn.Send("GET /online HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const std::string reply = conn.ReadAll();
      if (reply.ends_with("\r\n\r\nok")) {
        ++answered;
      } else {
        ++refused;
      }
      std::this_thread::sleep_for(50ms);
    }
    attacking.store(false);
    attacker.join();
    // Before slow bodies could be evicted every client was refused. At this
    // small cap a wave of replacements can, now and then, find every slot busy
    // writing its 400 or evict a client whose head is still being read (the
    // oldest waiting connection at that instant); never more than that.
    EXPECT_GE(answered, 5);
    EXPECT_LE(refused, 1);
  }

  // Fair bodies, side by side: 1 KiB every 50 ms (20 KiB/s) for longer than
  // the grace, and a handler that takes its time before it reads a small body.
  struct Fair {
    std::string path, extra;
    size_t pieces;
    std::string reply;
  };
  std::vector<Fair> fair = {{"/creator", "", 16, ""},
                            {"/offline/upload-pkg", "", 16, ""},
                            {"/offline/upload-pkg", "X-Work-First: 1\r\n", 1, ""}};
  std::vector<std::thread> senders;
  for (Fair& f : fair) {
    senders.emplace_back([&serving, &f] {
      RawConnection conn(serving.Port(), 20);
      conn.Send(BodyHead(f.path, f.pieces * 1024, f.extra + "Connection: close\r\n"));
      for (size_t i = 0; i < f.pieces; ++i) {
        conn.Send(std::string(1024, 'f'));
        if (f.pieces > 1) std::this_thread::sleep_for(50ms);
      }
      f.reply = conn.ReadAll();
    });
  }
  for (auto& t : senders) t.join();
  for (const Fair& f : fair) {
    SCOPED_TRACE(f.path + f.extra);
    EXPECT_TRUE(f.reply.ends_with("\r\n\r\ngot " + std::to_string(f.pieces * 1024))) << f.reply;
  }
}

}  // namespace
}  // namespace kit::http
