#pragma once
// The engine's connections: every connection that waits sits in an epoll
// set, at a descriptor and a few hundred bytes; the worker threads that are
// not handling a request wait on that set, and the one an event wakes reads
// the request and handles it, so a request is never passed from thread to
// thread. After a reply the worker waits a few milliseconds for the next
// request on the same connection (a client that sends it at once keeps its
// worker) before the connection goes back to the set. The thread that calls Run
// accepts connections and looks after the time limits and the connection
// cap.
//
// A connection waits for its first or next request, for the rest of a head
// (HeadParser), for the rest of a plain route's body (BodyReader), for the
// socket to take the rest of a reply, or, when it closes, for the client to
// go (reading what it still sends, so that the reply is not lost to a
// reset). A streaming route's body is read by the handler's worker.
//
// Bounds (Limits): a connection waits idle_timeout for a request, its head
// must come within head_timeout (408 otherwise) and its bounds (431, 414),
// a body or a reply may pause at most silence_timeout, and a body must keep
// min_body_rate once body_rate_grace has passed. At the connection cap a new
// connection makes room by closing the one that has waited longest: idle, in
// its head, closing, or sending a body below the minimum rate (a streaming
// route's included); a request in progress is never cut. When none can go,
// the newcomer gets a bare 503. A process out of descriptors below the cap
// (its limit lowered while it runs) makes room the same way; when none can
// go, the newcomers wait in the listen queue.
//
// The connections are spread over a few epoll sets (about one for two
// processors), each waited on by its own workers.
//
// Each connection's slot has an ownership word: a thread acts on a
// connection only once it has taken the word, and an event that arrives
// while another thread holds it is left to that holder, who looks again
// before it lets go. So one connection is never acted on by two threads at
// once, and no event is lost.
//
// Thread safety: Run on one thread; Stop from any thread (also before Run).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // What the loop asks of the server above it; called on a worker.
  class Service {
   public:
    virtual ~Service() = default;
    // Once a head is in: how its body is to be read (Incoming::body, and the
    // fields that go with it).
    virtual void Plan(Incoming& incoming) = 0;
    // Handles conn.incoming and leaves its reply with conn.SendNow, and
    // conn.keep set when the connection may serve another request.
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
  struct Slot;
  using State = Connection::State;
  // After a step on a connection: take the next one, or it has been let go.
  enum class Next { kAgain, kLetGo };

  // ---- on the loop's thread
  void Accept(Clock::time_point now);
  // Whether a connection waits in the listen queue.
  bool ConnectionQueued() const;
  void Admit(kit::fsx::UniqueFd fd, Clock::time_point now);
  bool EvictOne(Clock::time_point now);
  void Sweep(Clock::time_point now);
  void Expire(Slot& s, Clock::time_point now);
  void BeginStop();
  // ---- on a worker
  struct Shard;
  void StartWorker(Shard& shard);
  void Work(Shard& shard);
  bool Retire(Shard& shard);
  void OnEvent(uint64_t tag);
  // ---- by the connection's holder, one step at a time
  void Continue(Slot& s);
  Next Step(Slot& s);
  Next Receive(Slot& s, Clock::time_point now);
  Next ReadHead(Slot& s, Clock::time_point now);
  Next HeadDone(Slot& s, Clock::time_point now);
  Next FeedBody(Slot& s, Clock::time_point now);
  Next EndBody(Slot& s, BodyEnd end);
  Next Serve(Slot& s);
  // Once a reply is handed to the connection: waits for the socket to take
  // what is left of it, or goes on with `then` when all of it is written.
  Next Sent(Slot& s, Next (EventLoop::*then)(Slot&, Clock::time_point));
  Next AfterReply(Slot& s, Clock::time_point now);
  Next Refuse(Slot& s, int status);
  Next Linger(Slot& s, Clock::time_point now);
  // Lets go of the connection, to wait for `events` until `deadline`.
  Next Release(Slot& s, uint32_t events, Clock::time_point deadline);
  Next Close(Slot& s);

  const Limits& limits_;
  Service& service_;
  const size_t cap_;
  const Clock::duration tick_;

  kit::fsx::UniqueFd listener_;
  kit::fsx::UniqueFd loop_epoll_;  // the listener and wake_
  kit::fsx::UniqueFd wake_;        // eventfd: Stop
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> running_{false};
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;

  // Slots by index, allocated on first use and kept until the end; an event
  // names its slot's index and generation.
  const size_t slot_count_;
  std::unique_ptr<std::atomic<Slot*>[]> slots_;
  size_t slots_used_ = 0;  // the loop's thread only
  std::mutex free_mu_;     // guards free_
  std::vector<uint32_t> free_;
  std::atomic<size_t> open_{0};      // connections counted against the cap
  std::atomic<size_t> occupied_{0};  // slots with a connection

  // The connections' epoll sets, each with its own workers: one set for all
  // would have every worker queue for its lock.
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace kit::http
