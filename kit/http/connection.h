#pragma once
// One client connection of the engine, and the table of all of them.
//
// Connection is the byte stream cpp-httplib parses requests from and writes
// replies to, with the engine's own bounds in place of cpp-httplib's single
// read time-out:
//   - between requests a kept connection waits at most `idle_timeout` for the
//     first byte of its next request;
//   - from that byte the whole head (request line and headers) must arrive
//     within `head_timeout`, in at most `max_head_bytes` and
//     `max_header_count` header lines;
//   - once the head is read, a body or a reply may take as long as it needs
//     while bytes move, but not pause longer than `silence_timeout`.
// Reads are buffered and the buffer lives as long as the connection, so
// pipelined requests are all served; writes are gathered and sent when the
// reply is complete (or the buffer fills, or before the next read).
//
// ConnectionTable counts the open connections against the cap. When a new one
// arrives at the cap, the connection that has waited longest for a request
// (a first one, a next one, or the end of an unfinished head) is closed to
// make room: only those are taken, never one whose request is being served (a
// long poll, a gather, a host's report). When there is none, the new
// connection is refused. A connection admitted before its thread has joined
// the table makes room itself when it joins.
//
// The socket's receive time-out must be at most the shortest of the limits:
// a blocked read wakes with it to look at the clock (WakeInterval).
//
// Thread safety: a Connection is used by the one thread that serves it; the
// table may close it (Evict, Stop) from any thread. The table is safe for
// concurrent use.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kit::http {

// Bounds on what one client can make the server hold or wait for.
struct Limits {
  // A plain route's body, counted after any Content-Encoding is undone.
  size_t max_body_bytes = size_t(16) << 20;
  // Header lines of one request, and the bytes of its whole head.
  size_t max_header_count = 100;
  size_t max_head_bytes = size_t(64) << 10;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // The longest pause while a body arrives or a reply leaves.
  std::chrono::milliseconds silence_timeout = std::chrono::seconds(60);
  // How long a kept connection waits for its next (or first) request.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // Open connections; 0: half the process's descriptor limit, at most 1024.
  size_t max_connections = 0;
  // Requests served on one connection before it is closed.
  size_t max_requests_per_connection = 1000;

  // How often a blocked read wakes to look at its deadline: the shortest limit.
  std::chrono::milliseconds WakeInterval() const {
    return std::max(std::chrono::milliseconds(1), std::min({head_timeout, silence_timeout, idle_timeout}));
  }
};

class ConnectionTable;

class Connection final : public httplib::Stream {
 public:
  // Joins `table`; `fd` stays owned by the caller and must outlive this object.
  Connection(int fd, ConnectionTable& table, const Limits& limits);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection served on the calling thread (set by CurrentScope).
  static Connection* Current();
  class CurrentScope {
   public:
    explicit CurrentScope(Connection* c);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;
  };

  // Between requests: waits for the next request's first byte. False when the
  // connection is to end (closed by the client or the table, idle too long).
  bool AwaitRequest();
  // The head is read: from here only silence is bounded. False when the table
  // closed the connection meanwhile; the request must then not be served.
  bool HeadDone();
  // The request went into the middleware chain.
  void MarkDispatched() { dispatched_ = true; }
  bool Dispatched() const { return dispatched_; }
  // The connection ends after this reply (a body left unread, a bad head).
  void CloseAfterReply() { close_after_reply_ = true; }
  bool ClosingAfterReply() const { return close_after_reply_; }
  // The head broke a size bound (bytes or header lines).
  bool HeadTooLarge() const { return head_too_large_; }
  // The last read waited past its limit.
  bool TimedOut() const { return timed_out_; }
  // Why the last read failed, in words for a log line.
  std::string ReadFailure() const;
  // Sends what the replies left in the write buffer.
  bool Flush();
  // Ends a connection that served requests: sends the rest, shuts down the
  // sending side and reads what the client still sends for a short while, so
  // that the reply is not lost to a reset when a body was left unread.
  void LingeringClose();

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  friend class ConnectionTable;
  enum State : int { kIdle, kHead, kBusy, kClosed };

  // Waits until the socket is readable within the current phase's limit.
  bool WaitReadable() const;
  // recv() into `into`, waiting until `deadline` at most: >0 bytes, 0 at the
  // end of the stream, -1 on failure or time-out (timed_out_).
  ssize_t Receive(char* into, size_t size, std::chrono::steady_clock::time_point deadline);
  // Accounts `n` bytes of `data` to the head; false past a bound.
  bool CountHead(const char* data, size_t n);
  bool SendAll(const char* data, size_t n) const;
  // Table side: closes the connection when it is waiting (idle or in its head).
  bool Evict();
  std::chrono::steady_clock::time_point WaitingSince() const;

  const int fd_;
  ConnectionTable& table_;
  const Limits& limits_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;

  std::atomic<int> state_{kIdle};          // waiting for its first request
  std::atomic<int64_t> waiting_since_{0};  // steady clock, ns; set on entering kIdle

  // Read side (mutable: cpp-httplib's is_readable is const).
  std::unique_ptr<char[]> in_;  // kReadBuffer bytes
  mutable size_t in_begin_ = 0, in_end_ = 0;
  bool in_head_ = false;
  std::chrono::steady_clock::time_point head_deadline_;
  size_t head_bytes_ = 0, head_lines_ = 0;
  bool head_too_large_ = false;
  mutable bool timed_out_ = false;
  bool eof_ = false;

  mutable std::string out_;
  bool dispatched_ = false;
  bool close_after_reply_ = false;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(size_t cap);

  // On the accepting thread: whether one more connection may be served,
  // making room when at the cap. Each true is paired with one Release.
  bool Admit();
  void Release();
  // Closes every waiting connection and makes the others end after their
  // current request.
  void Stop();
  bool Stopping() const { return stopping_.load(); }
  size_t Cap() const { return cap_; }

  // The cap for Limits::max_connections == 0.
  static size_t DefaultCap();

 private:
  friend class Connection;
  void Add(Connection* c);
  void Remove(Connection* c);
  // Closes the connection that has waited longest; false when none waits.
  bool EvictOldestWaiting();  // holds mu_

  const size_t cap_;
  std::atomic<size_t> admitted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards members_; held while a member is shut down, so its fd stays open
  std::vector<Connection*> members_;
};

}  // namespace kit::http
