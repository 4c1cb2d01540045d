#include "kit/http/event_loop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kit/http/reply.h"

namespace kit::http {
namespace {

// Each worker reads heads, plain bodies and what a closing client still sends
// into a buffer of this size, kept for the thread's life: every worker has
// one, so it stays smaller than a streaming body's (connection.cpp).
constexpr size_t kWorkerReadPiece = size_t(64) << 10;
// Connections accepted in one go before the timers get their turn.
constexpr int kAcceptBatch = 256;
// Slots beyond the cap: connections closed to make room whose worker has
// not let go of them yet.
constexpr size_t kSpareSlots = 256;
// A closing connection reads what the client still sends for this long at
// most, and gives up after this much silence.
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr auto kLingerSilence = std::chrono::milliseconds(500);
// Out of descriptors: accepting waits this long before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After a reply, a worker waits this long for the next request on the same
// connection before the connection goes back to the epoll set: briefly after
// a connection's first reply, longer for a client that sent its last request
// while it was waited for. On a loaded machine a busy client's next request
// often comes a few milliseconds after the reply: with 2 ms for all, kept
// connections under load took about 15% fewer requests a second, mostly in
// rounds through the epoll set; with 10 ms for all, a burst of one-request
// clients held a worker each for 10 ms.
constexpr int kNextRequestWaitMs = 2;
constexpr int kQuickClientWaitMs = 10;
// A worker idle this long ends, unless it is the last one waiting on its
// epoll set: the workers a burst of requests started go soon after it.
constexpr int kRetireMs = 2'000;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The ownership word of a slot: generation << 3 | pending | owner. The
// generation changes whenever the slot takes a new connection, so an event
// meant for an earlier one is recognised and dropped.
constexpr uint64_t kFree = 0;    // the connection waits in the epoll set
constexpr uint64_t kHeld = 1;    // a thread acts on it
constexpr uint64_t kVacant = 3;  // no connection
constexpr uint64_t kOwnerBits = 3;
constexpr uint64_t kPending = 4;  // an event came while it was held
uint64_t Gen(uint64_t word) { return word >> 3; }
uint64_t Word(uint64_t gen, uint64_t owner) { return gen << 3 | owner; }
uint64_t Tag(uint32_t index, uint64_t gen) { return uint64_t(index) << 32 | (gen & 0xffffffffu); }
constexpr uint64_t kExitTag = ~uint64_t(0);

// Tags of the loop's own descriptors.
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kWakeTag = 2;

int64_t Nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

// Set on the engine's workers: they may go on with a connection themselves.
thread_local bool t_on_worker = false;

// How often the deadlines are looked at: a fraction of the shortest limit.
Clock::duration TickOf(const Limits& limits) {
  Clock::duration shortest = std::min({Clock::duration(limits.head_timeout), Clock::duration(limits.silence_timeout),
                                       Clock::duration(limits.idle_timeout), Clock::duration(kLingerSilence)});
  if (limits.min_body_rate > 0) shortest = std::min(shortest, Clock::duration(limits.body_rate_grace));
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
}

std::string ListenError(const std::string& ip, int port, int err) {
  std::string text = "listen tcp " + ip + ":" + std::to_string(port) + ": ";
  text += err != 0 ? std::strerror(err) : "cannot bind the address";
  return text;
}

void NoDelay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void SendRefused(int fd) { (void)::send(fd, kRefusedReply.data(), kRefusedReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// The piece of memory a worker reads into.
char* ReadPiece() {
  thread_local std::unique_ptr<char[]> piece;
  if (!piece) piece.reset(new char[kWorkerReadPiece]);
  return piece.get();
}

// When the connection's current wait ends.
Clock::time_point DeadlineOf(Connection& c, const Limits& limits, Clock::time_point now) {
  switch (c.state) {
    case Connection::State::kIdle: return c.since + limits.idle_timeout;
    case Connection::State::kHead: return c.head_started + limits.head_timeout;
    case Connection::State::kBody: return c.body->Deadline(now);
    case Connection::State::kWriting: return c.last_activity + limits.silence_timeout;
    case Connection::State::kLinger: return std::min(c.since + kLingerTotal, c.last_activity + kLingerSilence);
    case Connection::State::kBusy: break;
  }
  return Clock::time_point::max();
}

}  // namespace

// An epoll set of connections and the workers that wait on it.
struct EventLoop::Shard {
  kit::fsx::UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
  std::atomic<int> waiting{0};  // workers in (or on their way to) epoll_wait
};

// A connection's place: the connection and what the loop reads of it while
// another thread may hold it.
struct EventLoop::Slot {
  Slot(uint32_t i, int epoll_fd) : index(i), epoll(epoll_fd) {}

  const uint32_t index;
  const int epoll;  // of its shard
  std::atomic<uint64_t> word{Word(0, kVacant)};
  // Published by the holder when it lets go.
  std::atomic<int> state{0};
  std::atomic<int64_t> deadline{0};
  std::atomic<int64_t> waiting_since{0};
  // Closed to make room while a worker held it (no longer counted).
  std::atomic<bool> evicted{false};
  // Held while the descriptor is closed, and while the loop shuts down the
  // socket of a connection a worker holds.
  std::mutex fd_mu;
  Connection conn;

  // For an event: takes the connection when it is free; when it is held,
  // leaves the event to the holder.
  bool TakeForEvent(uint32_t gen32) {
    uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      if ((Gen(w) & 0xffffffffu) != gen32 || (w & kOwnerBits) == kVacant) return false;
      if ((w & kOwnerBits) == kFree) {
        if (word.compare_exchange_weak(w, Word(Gen(w), kHeld), std::memory_order_acq_rel)) return true;
        continue;
      }
      if (w & kPending) return false;
      if (word.compare_exchange_weak(w, w | kPending, std::memory_order_acq_rel)) return false;
    }
  }

  // For the loop: takes the connection when it waits.
  bool TakeWaiting() {
    uint64_t w = word.load(std::memory_order_acquire);
    if ((w & kOwnerBits) != kFree) return false;
    return word.compare_exchange_strong(w, Word(Gen(w), kHeld), std::memory_order_acq_rel);
  }
};

EventLoop::EventLoop(const Limits& limits, Service& service)
    : limits_(limits),
      service_(service),
      cap_(limits.max_connections > 0 ? limits.max_connections : DefaultMaxConnections()),
      tick_(TickOf(limits)),
      loop_epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      slot_count_(cap_ + kSpareSlots),
      slots_(new std::atomic<Slot*>[slot_count_]),
      workers_(std::make_unique<WorkerPool>()) {
  for (size_t i = 0; i < slot_count_; ++i) slots_[i].store(nullptr);
  const unsigned shards = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  for (unsigned i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(loop_epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
}

EventLoop::~EventLoop() {
  for (size_t i = 0; i < slots_used_; ++i) delete slots_[i].load();
}

kit::gerr::Result<int> EventLoop::Bind(const std::string& ip, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &found) != 0) {
    return kit::gerr::Fail(ListenError(ip, port, 0));
  }
  int err = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    kit::fsx::UniqueFd sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!sock.valid()) {
      err = errno;
      continue;
    }
    // No SO_REUSEPORT: a second server must not bind a port in use.
    int yes = 1, no = 0;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    NoDelay(sock.get());
    // A burst of connects must fit the listen queue: every overflowing
    // client would wait a SYN retransmit (a second or more).
    if (::bind(sock.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock.get(), SOMAXCONN) != 0) {
      err = errno;
      continue;
    }
    listener_ = std::move(sock);
    break;
  }
  ::freeaddrinfo(found);
  if (!listener_.valid()) return kit::gerr::Fail(ListenError(ip, port, err));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void EventLoop::Stop() {
  stop_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// ---------------------------------------------------------------- the loop's thread

kit::gerr::Result<void> EventLoop::Run() {
  if (!listener_.valid() && !stop_.load()) return kit::gerr::Fail("accept failed on the listening socket");
  running_.store(true);
  for (auto& shard : shards_) StartWorker(*shard);
  if (listener_.valid()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(loop_epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
  }
  epoll_event events[16];
  auto next_sweep = Clock::now() + tick_;
  for (;;) {
    if (stop_.load() && !stopping_.load()) BeginStop();
    if (stopping_.load() && occupied_.load() == 0) break;
    const int timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now()).count()));
    const int n = ::epoll_wait(loop_epoll_.get(), events, 16, timeout);
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kListenerTag) {
        Accept(now);
      } else {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
    }
    if (now >= next_sweep) {
      Sweep(now);
      workers_->JoinEnded();
      next_sweep = now + tick_;
    }
  }
  // Every worker waits on the epoll set or is on its way there: an exit
  // event that stays readable wakes them all.
  exiting_.store(true);
  kit::fsx::UniqueFd exit_event(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kExitTag;
  for (auto& shard : shards_) ::epoll_ctl(shard->epoll.get(), EPOLL_CTL_ADD, exit_event.get(), &ev);
  // A worker on its way out may still start another; that one sees the exit
  // event too.
  workers_->WaitAll();
  for (auto& shard : shards_) ::epoll_ctl(shard->epoll.get(), EPOLL_CTL_DEL, exit_event.get(), nullptr);
  running_.store(false);
  return {};
}

void EventLoop::Accept(Clock::time_point now) {
  // One eviction for each connection that finds no descriptor: the evicted
  // waiter's descriptor is free at once when it waited in the epoll set, a
  // little later when a worker held it.
  bool made_room = false;
  for (int i = 0; i < kAcceptBatch && listener_.valid(); ++i) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(kit::fsx::UniqueFd(fd), now);
      made_room = false;
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EMFILE || err == ENFILE) {
      // Out of descriptors, accept fails whether a connection waits or not.
      if (!ConnectionQueued()) return;
      // The descriptor limit may be lower than the one the cap was sized
      // for (lowered while we run, or taken by other files): a newcomer
      // makes room as at the cap.
      if (!made_room && EvictOne(now)) {
        made_room = true;
        continue;
      }
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Nothing to evict, or its descriptor is not free yet: the queued
      // connections wait a moment.
      ::epoll_ctl(loop_epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      accept_paused_ = true;
      accept_resume_ = now + kAcceptPause;
    }
    return;
  }
}

bool EventLoop::ConnectionQueued() const {
  pollfd p{listener_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void EventLoop::Admit(kit::fsx::UniqueFd fd, Clock::time_point now) {
  if (open_.load() >= cap_ && !EvictOne(now)) return SendRefused(fd.get());
  uint32_t index;
  {
    std::lock_guard lock(free_mu_);
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else if (slots_used_ < slot_count_) {
      index = static_cast<uint32_t>(slots_used_++);
      slots_[index].store(new Slot(index, shards_[index % shards_.size()]->epoll.get()), std::memory_order_release);
    } else {
      return SendRefused(fd.get());
    }
  }
  Slot& s = *slots_[index].load(std::memory_order_acquire);
  NoDelay(fd.get());
  s.conn.Open(std::move(fd), now);
  s.evicted.store(false);
  open_.fetch_add(1);
  occupied_.fetch_add(1);
  // Held by this thread until it is armed: an event that comes in between
  // is left pending, and Release sees it.
  const uint64_t gen = Gen(s.word.load());
  s.word.store(Word(gen, kHeld), std::memory_order_release);
  epoll_event ev{};
  ev.data.u64 = Tag(index, gen);
  if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.conn.Fd(), &ev) != 0) return (void)Close(s);
  Release(s, EPOLLIN, now + limits_.idle_timeout);
}

bool EventLoop::EvictOne(Clock::time_point now) {
  // Another thread may take the chosen one first: look again a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Slot* oldest = nullptr;
    int64_t oldest_since = INT64_MAX;
    uint64_t oldest_word = 0;
    for (size_t i = 0; i < slots_used_; ++i) {
      Slot& s = *slots_[i].load(std::memory_order_acquire);
      const uint64_t w = s.word.load(std::memory_order_acquire);
      const uint64_t owner = w & kOwnerBits;
      if (owner == kVacant || s.evicted.load()) continue;
      int64_t since = INT64_MAX;
      if (owner == kHeld) {
        // A body its holder reads (a streaming route's) below the minimum rate.
        if (s.conn.Pace().Active() && s.conn.Pace().Behind(now, limits_)) since = Nanos(s.conn.Pace().Started());
      } else {
        switch (static_cast<State>(s.state.load())) {
          case State::kIdle:
          case State::kHead:
          case State::kLinger: since = s.waiting_since.load(); break;
          case State::kBody:
            if (s.conn.Pace().Behind(now, limits_)) since = Nanos(s.conn.Pace().Started());
            break;
          case State::kBusy:
          case State::kWriting: break;
        }
      }
      if (since < oldest_since) {
        oldest = &s;
        oldest_since = since;
        oldest_word = w;
      }
    }
    if (oldest == nullptr) return false;
    if ((oldest_word & kOwnerBits) == kFree) {
      if (!oldest->TakeWaiting()) continue;
      Close(*oldest);
      return true;
    }
    // Its holder sees the connection end, and closes it.
    std::lock_guard lock(oldest->fd_mu);
    if (oldest->conn.Fd() < 0 || Gen(oldest->word.load()) != Gen(oldest_word)) continue;
    oldest->evicted.store(true);
    open_.fetch_sub(1);
    ::shutdown(oldest->conn.Fd(), SHUT_RDWR);
    return true;
  }
  return false;
}

void EventLoop::Sweep(Clock::time_point now) {
  if (accept_paused_ && now >= accept_resume_ && listener_.valid()) {
    accept_paused_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(loop_epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
  }
  const bool stopping = stopping_.load();
  for (size_t i = 0; i < slots_used_; ++i) {
    Slot& s = *slots_[i].load(std::memory_order_acquire);
    if ((s.word.load(std::memory_order_acquire) & kOwnerBits) != kFree) continue;
    const auto state = static_cast<State>(s.state.load());
    // Once stopping, a connection waiting for a request is closed at once.
    const bool waits_for_request = state == State::kIdle || state == State::kHead;
    if (!(stopping && waits_for_request) && s.deadline.load() > Nanos(now)) continue;
    if (!s.TakeWaiting()) continue;
    Expire(s, now);
  }
}

void EventLoop::Expire(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  switch (c.state) {
    case State::kIdle:
    case State::kWriting:
    case State::kLinger: return (void)Close(s);
    case State::kHead:
      if (stopping_.load() && now - c.head_started <= limits_.head_timeout) return (void)Close(s);
      return (void)Refuse(s, 408);
    case State::kBody:
      c.body_cut = c.body->Overdue(now);
      if (!c.body_cut) return (void)Release(s, EPOLLIN, DeadlineOf(c, limits_, now));
      // A worker runs the handler: the socket is writable, so the event comes at once.
      return (void)Release(s, EPOLLOUT, Clock::time_point::max());
    case State::kBusy: return;
  }
}

void EventLoop::BeginStop() {
  stopping_.store(true);
  if (listener_.valid()) {
    ::epoll_ctl(loop_epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.Reset();
  }
  Sweep(Clock::now());
}

// ---------------------------------------------------------------- workers

void EventLoop::StartWorker(Shard& shard) {
  shard.waiting.fetch_add(1);
  if (!workers_->Start([this, &shard] { Work(shard); })) shard.waiting.fetch_sub(1);
}

bool EventLoop::Retire(Shard& shard) {
  int waiting = shard.waiting.load();
  while (waiting > 1) {
    if (shard.waiting.compare_exchange_weak(waiting, waiting - 1)) return true;
  }
  return false;
}

void EventLoop::Work(Shard& shard) {
  t_on_worker = true;
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(shard.epoll.get(), &ev, 1, kRetireMs);
    if (exiting_.load()) break;
    if (n == 0) {
      if (Retire(shard)) return;
      continue;
    }
    if (n < 0) continue;
    // One worker stays waiting whatever this one's request does.
    if (shard.waiting.fetch_sub(1) == 1) StartWorker(shard);
    OnEvent(ev.data.u64);
    shard.waiting.fetch_add(1);
  }
  shard.waiting.fetch_sub(1);
}

void EventLoop::OnEvent(uint64_t tag) {
  const uint64_t index = tag >> 32;
  if (index >= slot_count_) return;
  Slot* s = slots_[index].load(std::memory_order_acquire);
  if (s == nullptr || !s->TakeForEvent(static_cast<uint32_t>(tag & 0xffffffffu))) return;
  Continue(*s);
}

// ---------------------------------------------------------------- the holder

void EventLoop::Continue(Slot& s) {
  while (Step(s) == Next::kAgain) {
  }
}

EventLoop::Next EventLoop::Step(Slot& s) {
  Connection& c = s.conn;
  const auto now = Clock::now();
  switch (c.state) {
    case State::kIdle:
    case State::kHead:
      if (c.Input().empty()) return Receive(s, now);
      return ReadHead(s, now);
    case State::kBody:
      if (c.body_cut) return EndBody(s, *c.body_cut);
      return FeedBody(s, now);
    case State::kWriting:
      if (!c.Flush()) return Close(s);
      if (c.HasOutput()) return Release(s, EPOLLOUT, DeadlineOf(c, limits_, now));
      return AfterReply(s, now);
    case State::kLinger: {
      const ssize_t n = ::recv(c.Fd(), ReadPiece(), kWorkerReadPiece, 0);
      if (n > 0) {
        c.last_activity = now;
        return Next::kAgain;
      }
      if (n < 0 && errno == EINTR) return Next::kAgain;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Release(s, EPOLLIN, DeadlineOf(c, limits_, now));
      }
      return Close(s);
    }
    case State::kBusy: break;
  }
  return Next::kLetGo;
}

EventLoop::Next EventLoop::Receive(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  ssize_t n;
  do n = ::recv(c.Fd(), ReadPiece(), kWorkerReadPiece, 0);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    c.Append(std::string_view(ReadPiece(), static_cast<size_t>(n)));
    return Next::kAgain;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Release(s, EPOLLIN, DeadlineOf(c, limits_, now));
  if (c.state == State::kBody) return EndBody(s, BodyReader::Lost(n == 0));
  return Close(s);
}

EventLoop::Next EventLoop::ReadHead(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  if (c.state == State::kIdle) {
    c.state = State::kHead;
    c.head_started = now;
    // Kept over empty lines before the request line, which it counts.
    if (!c.parser) {
      c.parser = std::make_unique<HeadParser>(limits_);
      c.incoming = std::make_unique<Incoming>();
    }
  }
  size_t consumed = 0;
  const HeadParser::Result r = c.parser->Parse(c.Input(), consumed, c.incoming->req);
  c.Consume(consumed);
  switch (r) {
    case HeadParser::Result::kMore:
      if (now - c.head_started > limits_.head_timeout) return Refuse(s, 408);
      // Nothing but empty lines (a client's CRLF after its last body): no
      // request has begun, and the connection still waits as an idle one.
      if (c.parser->Lines() == 0 && c.Input().empty()) c.state = State::kIdle;
      return Receive(s, now);
    case HeadParser::Result::kBadRequest: return Refuse(s, 400);
    case HeadParser::Result::kUriTooLong: return Refuse(s, 414);
    case HeadParser::Result::kTooLarge: return Refuse(s, 431);
    case HeadParser::Result::kDone: return HeadDone(s, now);
  }
  return Next::kLetGo;
}

EventLoop::Next EventLoop::HeadDone(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  Incoming& in = *c.incoming;
  httplib::Request& req = in.req;
  in.head_bytes = c.parser->Bytes();
  in.head_lines = c.parser->Lines();
  in.unknown_method = c.parser->UnknownMethod();
  c.parser.reset();
  const std::optional<Framing> framing = FramingOf(req.headers);
  if (!framing) return Refuse(s, 400);
  in.framing = *framing;
  if (in.framing.HasBody() && !BodyDecoder::Supports(req.headers)) return Refuse(s, 415);
  req.remote_addr = c.RemoteIp();
  req.remote_port = c.RemotePort();
  req.set_header("REMOTE_ADDR", req.remote_addr);
  req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
  req.local_addr = c.LocalIp();
  req.local_port = c.LocalPort();
  req.set_header("LOCAL_ADDR", req.local_addr);
  req.set_header("LOCAL_PORT", std::to_string(req.local_port));
  // Range is ignored: no route serves anything a client resumes.
  in.client_closes = !ClientKeepsConnection(req);
  in.last = ++c.served >= limits_.max_requests_per_connection || stopping_.load();
  service_.Plan(in);
  // An HTTP/1.0 client knows no interim reply.
  if (in.send_continue && req.version == "HTTP/1.1" && req.get_header_value("Expect") == "100-continue" &&
      !c.SendNow(kContinue)) {
    return Close(s);
  }
  if (in.body != BodyPlan::kRead && in.body != BodyPlan::kDrop) return Serve(s);
  c.state = State::kBody;
  c.body = c.StartBody(limits_.max_body_bytes, limits_, now);
  return Next::kAgain;
}

EventLoop::Next EventLoop::FeedBody(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  Incoming& in = *c.incoming;
  std::string& body = in.req.body;
  const bool keep = in.body == BodyPlan::kRead;
  auto sink = [&body, keep](const char* bytes, size_t n) {
    if (keep) body.append(bytes, n);
    return true;
  };
  size_t consumed = 0;
  const std::optional<BodyEnd> end = c.body->Take(c.Input(), consumed, sink);
  c.Consume(consumed);
  if (end) return EndBody(s, *end);
  return Receive(s, now);
}

EventLoop::Next EventLoop::EndBody(Slot& s, BodyEnd end) {
  Connection& c = s.conn;
  Incoming& in = *c.incoming;
  in.body_end = end;
  if (end != BodyEnd::kComplete) {
    in.unusable = true;
    std::string().swap(in.req.body);
  }
  c.body_cut.reset();
  c.body.reset();
  return Serve(s);
}

EventLoop::Next EventLoop::Serve(Slot& s) {
  Connection& c = s.conn;
  c.state = State::kBusy;
  service_.Serve(c);
  c.incoming.reset();
  if (s.evicted.load()) return Close(s);
  return Sent(s, &EventLoop::AfterReply);
}

EventLoop::Next EventLoop::Sent(Slot& s, Next (EventLoop::*then)(Slot&, Clock::time_point)) {
  Connection& c = s.conn;
  const auto now = Clock::now();
  c.last_activity = now;
  if (c.HasOutput()) {
    c.state = State::kWriting;
    return Release(s, EPOLLOUT, DeadlineOf(c, limits_, now));
  }
  return (this->*then)(s, now);
}

EventLoop::Next EventLoop::AfterReply(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  if (!c.keep || stopping_.load()) return Linger(s, now);
  c.state = State::kIdle;
  c.since = now;
  c.Trim();
  if (!c.Input().empty()) return Next::kAgain;
  // A client that sends its next request as soon as the reply is in keeps
  // its worker: a short wait here costs less than a round through the epoll
  // set.
  if (t_on_worker) {
    pollfd p{c.Fd(), POLLIN, 0};
    c.quick_client = ::poll(&p, 1, c.quick_client ? kQuickClientWaitMs : kNextRequestWaitMs) > 0;
    if (c.quick_client) return Receive(s, now);
  }
  return Release(s, EPOLLIN, DeadlineOf(c, limits_, now));
}

EventLoop::Next EventLoop::Refuse(Slot& s, int status) {
  Connection& c = s.conn;
  httplib::Response res;
  res.status = status;
  // These say in words what a client can change.
  if (status == 415 || status == 431) {
    res.set_content(std::to_string(status) + " " + std::string(ReasonPhrase(status)), "text/plain");
  }
  static const httplib::Request kNoRequest;
  const httplib::Request& req = c.incoming ? c.incoming->req : kNoRequest;
  const std::string bytes = ReplyBytes(req, res, limits_, ReplyFraming{false, true});
  c.parser.reset();
  c.incoming.reset();
  c.keep = false;
  if (!c.SendNow(bytes)) return Close(s);
  return Sent(s, &EventLoop::Linger);
}

EventLoop::Next EventLoop::Linger(Slot& s, Clock::time_point now) {
  Connection& c = s.conn;
  if (::shutdown(c.Fd(), SHUT_WR) != 0) return Close(s);
  c.state = State::kLinger;
  c.since = now;
  c.last_activity = now;
  return Release(s, EPOLLIN, DeadlineOf(c, limits_, now));
}

EventLoop::Next EventLoop::Release(Slot& s, uint32_t events, Clock::time_point deadline) {
  Connection& c = s.conn;
  s.state.store(static_cast<int>(c.state));
  s.deadline.store(deadline == Clock::time_point::max() ? INT64_MAX : Nanos(deadline));
  s.waiting_since.store(Nanos(c.since));
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  for (;;) {
    uint64_t w = s.word.load(std::memory_order_acquire);
    if (w & kPending) {
      // An event came while the connection was held and its worker left it
      // to us; it also disarmed the connection. A worker looks again itself;
      // the loop's thread arms it once more.
      s.word.compare_exchange_strong(w, w & ~kPending, std::memory_order_acq_rel);
      if (t_on_worker) return Next::kAgain;
      continue;
    }
    ev.data.u64 = Tag(s.index, Gen(w));
    if (::epoll_ctl(s.epoll, EPOLL_CTL_MOD, c.Fd(), &ev) != 0) return Close(s);
    // Fails when an event came since the arming: it is pending then.
    if (s.word.compare_exchange_strong(w, Word(Gen(w), kFree), std::memory_order_acq_rel)) return Next::kLetGo;
  }
}

EventLoop::Next EventLoop::Close(Slot& s) {
  {
    std::lock_guard lock(s.fd_mu);
    ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, s.conn.Fd(), nullptr);
    s.conn.Close();
  }
  if (!s.evicted.exchange(false)) open_.fetch_sub(1);
  s.word.store(Word(Gen(s.word.load()) + 1, kVacant), std::memory_order_release);
  {
    std::lock_guard lock(free_mu_);
    free_.push_back(s.index);
  }
  occupied_.fetch_sub(1);
  return Next::kLetGo;
}

}  // namespace kit::http
