#pragma once
// Test helpers of the engine's tests: the engine served on a loopback port
// (the shared tests::testing::Serving), a route that holds its requests, and a
// raw client connection.

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kit/fsx/unique_fd.h"
#include "kit/http/engine.h"
#include "tests/testing/serving.h"
#include "tools/common/loopback.h"

namespace kit::http::testing {

// The engine served on a loopback port for the life of the object.
using Serving = ::tests::testing::Serving;

// A handler that answers "got <body>", or the body's fault: 413 for a body
// over the limit, 400 otherwise, with the fault's text.
inline void BodyEcho(Exchange& ex) {
  if (ex.body_fault) {
    ex.res.status = ex.body_fault->too_large ? 413 : 400;
    ex.res.set_content(ex.body_fault->text, "text/plain");
    return;
  }
  ex.res.set_content("got " + ex.req.body, "text/plain");
}

// A route whose requests wait in their handler until Release: requests in
// progress for as long as a test needs them. Each answers "released".
class Gate {
 public:
  void Route(Engine& engine, const std::string& path) {
    engine.Handle("GET", path, "Wait", [this](Exchange& ex) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      ex.res.set_content("released", "text/plain");
    });
  }
  // True once `n` requests wait in the handler (within a minute).
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// A client connection at the socket level, for bytes a client library would
// not send.
class RawConnection {
 public:
  // `read_limit`: how long one read may wait before the test gives up.
  explicit RawConnection(int port, int read_limit_seconds = 60)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = tools::common::LoopbackAddress(port);
    timeval limit{read_limit_seconds, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(const std::string& text) {
    EXPECT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Sends what the socket takes at once, without waiting and without
  // expecting all of it to go: the server may have stopped reading or closed.
  // Returns what ::send returns (errno set as it leaves it).
  ssize_t TrySend(std::string_view text) {
    return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Reads until `text` has arrived (or the connection ends) and returns all
  // that was read so far.
  std::string ReadUntil(const std::string& text) {
    char buf[4096];
    ssize_t n;
    while (received_.find(text) == std::string::npos && (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0)
      received_.append(buf, n);
    return received_;
  }
  // Reads until the server closes the connection.
  std::string ReadAll() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0) received_.append(buf, n);
    closed_ = n == 0 || (n < 0 && errno == ECONNRESET);
    return received_;
  }
  // After ReadAll: whether the server ended the connection (not the read limit).
  bool Closed() const { return closed_; }
  int Fd() const { return fd_.get(); }

 private:
  kit::fsx::UniqueFd fd_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace kit::http::testing
