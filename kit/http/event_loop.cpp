#include "kit/http/event_loop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/http/reply.h"

namespace kit::http {
namespace {

constexpr size_t kScratch = size_t(64) << 10;
constexpr int kMaxEvents = 256;
// Connections accepted in one go before the others get their turn.
constexpr int kAcceptBatch = 256;
// A closing connection reads what the client still sends for this long at
// most, and gives up after this much silence.
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr auto kLingerSilence = std::chrono::milliseconds(500);
// Out of descriptors: accepting waits this long before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Tags of the two descriptors that are not connections.
char listener_tag;
char wake_tag;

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

}  // namespace

EventLoop::EventLoop(const Limits& limits, Service& service)
    : limits_(limits),
      service_(service),
      cap_(limits.max_connections > 0 ? limits.max_connections : DefaultMaxConnections()),
      tick_(TickOf(limits)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      scratch_(new char[kScratch]) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_tag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
}

EventLoop::~EventLoop() = default;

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

void EventLoop::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void EventLoop::Stop() {
  stop_.store(true);
  Wake();
}

kit::gerr::Result<void> EventLoop::Run() {
  if (!listener_.valid() && !stop_.load()) return kit::gerr::Fail("accept failed on the listening socket");
  running_.store(true);
  pool_.emplace();
  if (listener_.valid()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listener_tag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
  }
  epoll_event events[kMaxEvents];
  auto next_sweep = Clock::now() + tick_;
  for (;;) {
    if (stop_.load() && !stopping_) BeginStop();
    if (stopping_ && conns_.empty()) break;
    int timeout = -1;
    if (!conns_.empty() || accept_paused_) {
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now()).count()));
    }
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) break;
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) OnEvent(events[i].data.ptr, now);
    TakeReturned(now);
    if (now >= next_sweep) {
      Sweep(now);
      next_sweep = now + tick_;
    }
    closed_.clear();
  }
  closed_.clear();
  pool_.reset();
  running_.store(false);
  return {};
}

void EventLoop::OnEvent(void* tag, Clock::time_point now) {
  if (tag == &listener_tag) return Accept(now);
  if (tag == &wake_tag) {
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    return;
  }
  Conn& c = *static_cast<Conn*>(tag);
  if (c.closed) return;
  if (c.state == State::kWriting) {
    if (!c.Flush()) return Close(c);
    c.last_activity = now;
    if (c.HasOutput()) return Arm(c, EPOLLOUT);
    return AfterReply(c, now);
  }
  OnReadable(c, now);
}

// ---------------------------------------------------------------- accepting

void EventLoop::Accept(Clock::time_point now) {
  for (int i = 0; i < kAcceptBatch && listener_.valid(); ++i) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(kit::fsx::UniqueFd(fd), now);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: the queued connections wait until some close.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      accept_paused_ = true;
      accept_resume_ = now + kAcceptPause;
    }
    return;
  }
}

void EventLoop::ResumeAccepting() {
  accept_paused_ = false;
  if (!listener_.valid()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listener_tag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
}

void EventLoop::Admit(kit::fsx::UniqueFd fd, Clock::time_point now) {
  if (conns_.size() - evicted_busy_ >= cap_ && !EvictOne(now)) {
    (void)::send(fd.get(), kRefusedReply.data(), kRefusedReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  NoDelay(fd.get());
  auto c = std::make_unique<Conn>(std::move(fd), now);
  c->slot = conns_.size();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->Fd(), &ev) != 0) return;
  conns_.push_back(std::move(c));
}

bool EventLoop::EvictOne(Clock::time_point now) {
  Conn* oldest = nullptr;
  Clock::time_point oldest_since = Clock::time_point::max();
  for (const auto& owned : conns_) {
    Conn& c = *owned;
    Clock::time_point since;
    switch (c.state) {
      case State::kIdle:
      case State::kHead:
      case State::kLinger: since = c.since; break;
      case State::kBody:
        if (!c.Pace().Behind(now, limits_)) continue;
        since = c.Pace().Started();
        break;
      case State::kBusy:
        if (c.evicted || !c.Pace().Active() || !c.Pace().Behind(now, limits_)) continue;
        since = c.Pace().Started();
        break;
      case State::kWriting: continue;
    }
    if (since < oldest_since) {
      oldest = &c;
      oldest_since = since;
    }
  }
  if (oldest == nullptr) return false;
  if (oldest->state == State::kBusy) {
    // Its worker sees the connection end; the loop closes it when it is back.
    oldest->evicted = true;
    ++evicted_busy_;
    ::shutdown(oldest->Fd(), SHUT_RDWR);
  } else {
    Close(*oldest);
  }
  return true;
}

// ---------------------------------------------------------------- reading

ssize_t EventLoop::Receive(Conn& c) {
  for (;;) {
    const ssize_t n = ::recv(c.Fd(), scratch_.get(), kScratch, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

void EventLoop::OnReadable(Conn& c, Clock::time_point now) {
  const ssize_t n = Receive(c);
  if (n == -2) return Arm(c, EPOLLIN);
  switch (c.state) {
    case State::kIdle:
    case State::kHead:
      if (n <= 0) return Close(c);
      c.Append(std::string_view(scratch_.get(), static_cast<size_t>(n)));
      return ReadHead(c, now);
    case State::kBody:
      if (n == 0) return EndBody(c, BodyEnd::kClosed);
      if (n < 0) return EndBody(c, BodyEnd::kMalformed);
      c.last_activity = now;
      return FeedBody(c, std::string_view(scratch_.get(), static_cast<size_t>(n)), false, now);
    case State::kLinger:
      if (n <= 0) return Close(c);
      c.last_activity = now;
      return Arm(c, EPOLLIN);
    case State::kBusy:
    case State::kWriting: return;
  }
}

void EventLoop::ReadHead(Conn& c, Clock::time_point now) {
  if (c.state == State::kIdle) {
    c.state = State::kHead;
    c.head_started = now;
    c.parser = std::make_unique<HeadParser>(limits_);
    c.incoming = std::make_unique<Incoming>();
  }
  size_t consumed = 0;
  const HeadParser::Result r = c.parser->Parse(c.Input(), consumed, c.incoming->req);
  c.Consume(consumed);
  switch (r) {
    case HeadParser::Result::kMore:
      if (now - c.head_started > limits_.head_timeout) return Refuse(c, 408);
      return Arm(c, EPOLLIN);
    case HeadParser::Result::kBadRequest: return Refuse(c, 400);
    case HeadParser::Result::kUriTooLong: return Refuse(c, 414);
    case HeadParser::Result::kTooLarge: return Refuse(c, 431);
    case HeadParser::Result::kDone: return HeadDone(c, now);
  }
}

void EventLoop::HeadDone(Conn& c, Clock::time_point now) {
  Incoming& in = *c.incoming;
  httplib::Request& req = in.req;
  in.head_bytes = c.parser->Bytes();
  in.head_lines = c.parser->Lines();
  in.unknown_method = c.parser->UnknownMethod();
  c.parser.reset();
  const std::optional<Framing> framing = FramingOf(req.headers);
  if (!framing) return Refuse(c, 400);
  in.framing = *framing;
  req.remote_addr = c.RemoteIp();
  req.remote_port = c.RemotePort();
  req.set_header("REMOTE_ADDR", req.remote_addr);
  req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
  req.local_addr = c.LocalIp();
  req.local_port = c.LocalPort();
  req.set_header("LOCAL_ADDR", req.local_addr);
  req.set_header("LOCAL_PORT", std::to_string(req.local_port));
  if (req.has_header("Range") && !httplib::detail::parse_range_header(req.get_header_value("Range"), req.ranges)) {
    return Refuse(c, 416);
  }
  const std::string connection = req.get_header_value("Connection");
  in.client_closes = connection == "close" || (req.version == "HTTP/1.0" && connection != "Keep-Alive");
  in.last = ++c.served >= limits_.max_requests_per_connection || stopping_;
  service_.Plan(in);
  if (in.send_continue && req.get_header_value("Expect") == "100-continue" && !c.SendNow(kContinue)) return Close(c);
  if (in.body == BodyPlan::kRead || in.body == BodyPlan::kDrop) return StartBody(c, now);
  Dispatch(c);
}

void EventLoop::StartBody(Conn& c, Clock::time_point now) {
  Incoming& in = *c.incoming;
  c.state = State::kBody;
  c.last_activity = now;
  c.decoder = std::make_unique<BodyDecoder>(in.framing, in.req.get_header_value("Content-Encoding"), limits_,
                                            in.head_bytes, in.head_lines);
  c.Pace().Start(now);
  c.Pace().WaitBegins(now);
  FeedBody(c, c.Input(), true, now);
}

void EventLoop::FeedBody(Conn& c, std::string_view data, bool buffered, Clock::time_point now) {
  Incoming& in = *c.incoming;
  std::string& body = in.req.body;
  size_t dropped = 0;
  bool over = false;
  const bool keep = in.body == BodyPlan::kRead;
  auto sink = [&](const char* bytes, size_t n) {
    // What is dropped is bounded too: a small body may decode to gigabytes.
    const size_t held = keep ? body.size() : dropped;
    if (n > limits_.max_body_bytes - held) {
      over = true;
      return false;
    }
    if (keep) {
      body.append(bytes, n);
    } else {
      dropped += n;
    }
    return true;
  };
  size_t consumed = 0;
  const BodyDecoder::Status status = c.decoder->Feed(data, consumed, sink);
  c.Pace().Received(consumed);
  if (buffered) {
    c.Consume(consumed);
  } else if (status != BodyDecoder::Status::kMore) {
    c.Append(data.substr(consumed));
  }
  (void)now;
  switch (status) {
    case BodyDecoder::Status::kMore: return Arm(c, EPOLLIN);
    case BodyDecoder::Status::kDone: return EndBody(c, BodyEnd::kComplete);
    case BodyDecoder::Status::kMalformed: return EndBody(c, BodyEnd::kMalformed);
    case BodyDecoder::Status::kUndecodable: return EndBody(c, BodyEnd::kUndecodable);
    case BodyDecoder::Status::kStopped: return EndBody(c, over ? BodyEnd::kTooLarge : BodyEnd::kMalformed);
  }
}

void EventLoop::EndBody(Conn& c, BodyEnd end) {
  Incoming& in = *c.incoming;
  in.body_end = end;
  if (end != BodyEnd::kComplete) {
    in.unusable = true;
    std::string().swap(in.req.body);
  }
  c.decoder.reset();
  c.Pace().Stop();
  Dispatch(c);
}

// ---------------------------------------------------------------- workers

void EventLoop::Dispatch(Conn& c) {
  c.state = State::kBusy;
  Conn* conn = &c;
  const bool started = pool_->Run([this, conn] {
    service_.Serve(*conn);
    bool wake;
    {
      std::lock_guard lock(returned_mu_);
      returned_.push_back(conn);
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (wake) Wake();
  });
  if (!started) {
    // No thread for it: turned away like a connection past the cap.
    (void)::send(c.Fd(), kRefusedReply.data(), kRefusedReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Close(c);
  }
}

void EventLoop::TakeReturned(Clock::time_point now) {
  std::vector<Conn*> back;
  {
    std::lock_guard lock(returned_mu_);
    back.swap(returned_);
    wake_pending_ = false;
  }
  for (Conn* c : back) Returned(*c, now);
}

void EventLoop::Returned(Conn& c, Clock::time_point now) {
  c.incoming.reset();
  c.Pace().Stop();
  if (c.evicted) {
    --evicted_busy_;
    return Close(c);
  }
  c.last_activity = now;
  if (c.HasOutput()) {
    c.state = State::kWriting;
    return Arm(c, EPOLLOUT);
  }
  AfterReply(c, now);
}

void EventLoop::AfterReply(Conn& c, Clock::time_point now) {
  if (!c.keep || stopping_) return Linger(c, now);
  c.state = State::kIdle;
  c.since = now;
  c.Trim();
  if (!c.Input().empty()) return ReadHead(c, now);
  Arm(c, EPOLLIN);
}

// ---------------------------------------------------------------- ending

void EventLoop::Refuse(Conn& c, int status) {
  httplib::Response res;
  res.status = status;
  if (status == 431) res.set_content("431 Request Header Fields Too Large", "text/plain");
  static const httplib::Request kNoRequest;
  const httplib::Request& req = c.incoming ? c.incoming->req : kNoRequest;
  const std::string bytes = ReplyBytes(req, res, limits_, ReplyFraming{false, true});
  c.parser.reset();
  c.incoming.reset();
  c.keep = false;
  if (!c.SendNow(bytes)) return Close(c);
  c.last_activity = Clock::now();
  if (c.HasOutput()) {
    c.state = State::kWriting;
    return Arm(c, EPOLLOUT);
  }
  Linger(c, c.last_activity);
}

void EventLoop::Linger(Conn& c, Clock::time_point now) {
  if (::shutdown(c.Fd(), SHUT_WR) != 0) return Close(c);
  c.state = State::kLinger;
  c.since = now;
  c.last_activity = now;
  Arm(c, EPOLLIN);
}

void EventLoop::Close(Conn& c) {
  c.closed = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.Fd(), nullptr);
  const size_t slot = c.slot;
  std::unique_ptr<Conn> owned = std::move(conns_[slot]);
  if (slot + 1 != conns_.size()) {
    conns_[slot] = std::move(conns_.back());
    conns_[slot]->slot = slot;
  }
  conns_.pop_back();
  closed_.push_back(std::move(owned));
}

void EventLoop::Arm(Conn& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = &c;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.Fd(), &ev) != 0) Close(c);
}

void EventLoop::Sweep(Clock::time_point now) {
  if (accept_paused_ && now >= accept_resume_) ResumeAccepting();
  // Closing a connection moves the last one into its slot: walk backwards.
  for (size_t i = conns_.size(); i-- > 0;) {
    if (i >= conns_.size()) continue;
    Conn& c = *conns_[i];
    switch (c.state) {
      case State::kIdle:
        if (now - c.since > limits_.idle_timeout) Close(c);
        break;
      case State::kHead:
        if (now - c.head_started > limits_.head_timeout) Refuse(c, 408);
        break;
      case State::kBody:
        if (now - c.last_activity > limits_.silence_timeout) {
          EndBody(c, BodyEnd::kTimedOut);
        } else if (c.Pace().Ended(now, limits_)) {
          EndBody(c, BodyEnd::kTooSlow);
        }
        break;
      case State::kWriting:
        if (now - c.last_activity > limits_.silence_timeout) Close(c);
        break;
      case State::kLinger:
        if (now - c.since > kLingerTotal || now - c.last_activity > kLingerSilence) Close(c);
        break;
      case State::kBusy: break;
    }
  }
}

void EventLoop::BeginStop() {
  stopping_ = true;
  if (listener_.valid()) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.Reset();
  }
  for (size_t i = conns_.size(); i-- > 0;) {
    if (i >= conns_.size()) continue;
    Conn& c = *conns_[i];
    if (c.state == State::kIdle || c.state == State::kHead || c.state == State::kLinger) Close(c);
  }
}

}  // namespace kit::http
