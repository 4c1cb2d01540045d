#pragma once
// The engine's connections: one thread (the one that calls Run) holds every
// connection that waits, with epoll, and a WorkerPool runs the requests.
//
// The loop accepts connections, reads each request's head (HeadParser) and,
// for a plain route, its whole body (BodyDecoder), then hands the request to
// a worker; it takes the connection back after the reply and waits for the
// next request, sends what the worker could not send at once, and gives a
// closing connection a short while to read what the client still sends
// (so that a reply is not lost to a reset). Waiting costs a descriptor and a
// few hundred bytes, never a thread.
//
// Bounds (Limits): a connection waits idle_timeout for a request, its head
// must come within head_timeout (408 otherwise) and its bounds (431, 414),
// a body or a reply may pause at most silence_timeout, and a body must keep
// min_body_rate once body_rate_grace has passed. At the connection cap a new
// connection makes room by closing the one that has waited longest: idle, in
// its head, closing, or sending a body below the minimum rate (a streaming
// route's included); a request in progress is never cut. When none can go,
// the newcomer gets a bare 503.
//
// Thread safety: Run on one thread; Stop from any thread (also before Run).

#include <sys/epoll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/fsx/unique_fd.h"
#include "kit/gerr/error.h"
#include "kit/http/connection.h"
#include "kit/http/limits.h"
#include "kit/http/worker_pool.h"

namespace kit::http {

class EventLoop {
 public:
  // What the loop asks of the server above it.
  class Service {
   public:
    virtual ~Service() = default;
    // On the loop's thread, once a head is in: how the body is to be read
    // (Incoming::body, and the fields that go with it).
    virtual void Plan(Incoming& incoming) = 0;
    // On a worker: handles conn.incoming and leaves its reply with
    // conn.SendNow, and conn.keep set when the connection may serve another
    // request.
    virtual void Serve(Connection& conn) = 0;
  };

  EventLoop(const Limits& limits, Service& service);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Binds ip:port (0: any free port) and listens; returns the port.
  kit::gerr::Result<int> Bind(const std::string& ip, int port);
  // Serves until Stop; returns once every connection is closed and every
  // worker has ended.
  kit::gerr::Result<void> Run();
  // Stops accepting, closes the waiting connections and lets the busy ones
  // end after their request.
  void Stop();
  bool Running() const { return running_.load(); }

 private:
  using Conn = Connection;
  using State = Connection::State;

  void Wake();
  void OnEvent(void* tag, Clock::time_point now);
  void Accept(Clock::time_point now);
  void Admit(kit::fsx::UniqueFd fd, Clock::time_point now);
  bool EvictOne(Clock::time_point now);
  void OnReadable(Conn& c, Clock::time_point now);
  // recv() into scratch_: >0 bytes, 0 at the end, -1 failed, -2 nothing yet.
  ssize_t Receive(Conn& c);
  void ReadHead(Conn& c, Clock::time_point now);
  void HeadDone(Conn& c, Clock::time_point now);
  void StartBody(Conn& c, Clock::time_point now);
  void FeedBody(Conn& c, std::string_view data, bool buffered, Clock::time_point now);
  void EndBody(Conn& c, BodyEnd end);
  void Dispatch(Conn& c);
  void Returned(Conn& c, Clock::time_point now);
  void AfterReply(Conn& c, Clock::time_point now);
  void Refuse(Conn& c, int status);
  void Linger(Conn& c, Clock::time_point now);
  void Close(Conn& c);
  void Arm(Conn& c, uint32_t events);
  void Sweep(Clock::time_point now);
  void BeginStop();
  void TakeReturned(Clock::time_point now);
  void ResumeAccepting();

  const Limits& limits_;
  Service& service_;
  const size_t cap_;
  const Clock::duration tick_;

  kit::fsx::UniqueFd listener_;
  kit::fsx::UniqueFd epoll_;
  kit::fsx::UniqueFd wake_;  // eventfd: Stop, and connections coming back from workers
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  bool stopping_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;

  std::vector<std::unique_ptr<Conn>> conns_;   // open ones
  std::vector<std::unique_ptr<Conn>> closed_;  // deleted after the current round of events
  size_t evicted_busy_ = 0;                    // in conns_, closed to make room, still with a worker
  std::unique_ptr<char[]> scratch_;
  std::optional<WorkerPool> pool_;

  std::mutex returned_mu_;  // guards the two below
  std::vector<Conn*> returned_;
  bool wake_pending_ = false;
};

}  // namespace kit::http
