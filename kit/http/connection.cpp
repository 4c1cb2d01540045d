#include "kit/http/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kit::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kWriteBuffer = 64 << 10;
// A closing connection reads what the client still sends for this long at
// most, and gives up after this much silence.
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr auto kLingerSilence = std::chrono::milliseconds(500);

thread_local Connection* t_current = nullptr;

int64_t Nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

int Millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// poll() on one descriptor; >0 ready, 0 timed out, <0 failed.
int PollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n;
}

void Address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

}  // namespace

Connection::Connection(int fd, ConnectionTable& table, const Limits& limits)
    : fd_(fd), table_(table), limits_(limits), in_(new char[kReadBuffer]) {
  waiting_since_.store(Nanos(Clock::now()));
  // Asked once: every request of the connection shows the same addresses.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, len, remote_ip_, remote_port_);
  len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, len, local_ip_, local_port_);
  table_.Add(this);
}

Connection::~Connection() { table_.Remove(this); }

Connection* Connection::Current() { return t_current; }
Connection::CurrentScope::CurrentScope(Connection* c) { t_current = c; }
Connection::CurrentScope::~CurrentScope() { t_current = nullptr; }

bool Connection::AwaitRequest() {
  dispatched_ = false;
  close_after_reply_ = false;
  timed_out_ = false;
  in_head_ = false;
  // Only this thread leaves kBusy; the table may have closed a waiting one.
  int busy = kBusy;
  if (state_.load() == kBusy) {
    waiting_since_.store(Nanos(Clock::now()));
    if (!state_.compare_exchange_strong(busy, kIdle)) return false;
  }
  // Stop sets the flag before it closes the waiting connections: one of the
  // two sees the other.
  if (table_.Stopping() || state_.load() == kClosed) return false;
  if (in_begin_ == in_end_) {
    const ssize_t n = Receive(in_.get(), kReadBuffer, Clock::now() + limits_.idle_timeout);
    if (n <= 0) return false;
    in_begin_ = 0;
    in_end_ = static_cast<size_t>(n);
  }
  int idle = kIdle;
  if (!state_.compare_exchange_strong(idle, kHead)) return false;
  in_head_ = true;
  head_deadline_ = Clock::now() + limits_.head_timeout;
  head_bytes_ = head_lines_ = 0;
  head_too_large_ = false;
  eof_ = false;
  return true;
}

bool Connection::HeadDone() {
  in_head_ = false;
  int head = kHead;
  return state_.compare_exchange_strong(head, kBusy);
}

bool Connection::Evict() {
  for (int from : {kIdle, kHead}) {
    if (state_.compare_exchange_strong(from, kClosed)) {
      ::shutdown(fd_, SHUT_RDWR);
      return true;
    }
  }
  return false;
}

Clock::time_point Connection::WaitingSince() const { return Clock::time_point(Clock::duration(waiting_since_.load())); }

std::string Connection::ReadFailure() const {
  if (timed_out_) return "i/o timeout";
  if (eof_) return "unexpected EOF";
  return "";
}

ssize_t Connection::Receive(char* into, size_t size, Clock::time_point deadline) {
  // One blocking call per read: the socket's receive time-out (the engine's
  // shortest limit, set on every accepted socket) wakes it to look at the
  // clock, so a connection that is busy costs no poll before each read.
  for (;;) {
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (Clock::now() >= deadline) {
      timed_out_ = true;
      return -1;
    }
  }
}

bool Connection::WaitReadable() const {
  const int timeout = in_head_ ? Millis(head_deadline_ - Clock::now()) : Millis(limits_.silence_timeout);
  const int n = PollOne(fd_, POLLIN, timeout);
  if (n == 0) timed_out_ = true;
  return n > 0;
}

bool Connection::is_readable() const {
  if (!out_.empty() && !const_cast<Connection*>(this)->Flush()) return false;
  return in_begin_ < in_end_ || WaitReadable();
}

bool Connection::is_writable() const { return PollOne(fd_, POLLOUT, Millis(limits_.silence_timeout)) > 0; }

bool Connection::CountHead(const char* data, size_t n) {
  head_bytes_ += n;
  head_lines_ += std::count(data, data + n, '\n');
  // The request line and the blank line that ends the head are not headers.
  if (head_bytes_ > limits_.max_head_bytes || head_lines_ > limits_.max_header_count + 2) head_too_large_ = true;
  return !head_too_large_;
}

ssize_t Connection::read(char* ptr, size_t size) {
  // A reply written before a read (100 Continue) must reach the client first.
  if (!out_.empty() && !Flush()) return -1;
  if (head_too_large_) return -1;
  if (in_begin_ == in_end_) {
    // Large body reads go straight to the caller's buffer.
    const bool direct = !in_head_ && size >= kReadBuffer;
    char* into = direct ? ptr : in_.get();
    const ssize_t n =
        Receive(into, direct ? size : kReadBuffer, in_head_ ? head_deadline_ : Clock::now() + limits_.silence_timeout);
    if (n <= 0) {
      eof_ = n == 0;
      return n;
    }
    if (in_head_ && Clock::now() > head_deadline_) {
      timed_out_ = true;
      return -1;
    }
    if (direct) return n;
    in_begin_ = 0;
    in_end_ = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, in_end_ - in_begin_);
  if (in_head_ && !CountHead(in_.get() + in_begin_, n)) return -1;
  std::memcpy(ptr, in_.get() + in_begin_, n);
  in_begin_ += n;
  return static_cast<ssize_t>(n);
}

bool Connection::SendAll(const char* data, size_t n) const {
  while (n > 0) {
    const ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      n -= static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (PollOne(fd_, POLLOUT, Millis(limits_.silence_timeout)) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool Connection::Flush() {
  if (out_.empty()) return true;
  const bool ok = SendAll(out_.data(), out_.size());
  out_.clear();
  return ok;
}

ssize_t Connection::write(const char* ptr, size_t size) {
  // Status line and headers, then the body: gathered into one send.
  if (out_.size() + size <= kWriteBuffer) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!Flush() || !SendAll(ptr, size)) return -1;
  return static_cast<ssize_t>(size);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_ip_;
  port = local_port_;
}

void Connection::LingeringClose() {
  Flush();
  if (::shutdown(fd_, SHUT_WR) != 0) return;
  const auto end = Clock::now() + kLingerTotal;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (PollOne(fd_, POLLIN, Millis(std::min<Clock::duration>(end - now, kLingerSilence))) <= 0) return;
    ssize_t n = ::recv(fd_, in_.get(), kReadBuffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// ---------------------------------------------------------------- table

ConnectionTable::ConnectionTable(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

size_t ConnectionTable::DefaultCap() {
  rlimit files{};
  size_t cap = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    cap = std::min<size_t>(cap, files.rlim_cur / 2);
  }
  return std::max<size_t>(cap, 8);
}

void ConnectionTable::Add(Connection* c) {
  std::lock_guard lock(mu_);
  members_.push_back(c);
  // Admitted before the connections ahead of it had joined: make room now
  // (the newcomer itself, waiting for its first request, when no other waits).
  const auto open = std::count_if(members_.begin(), members_.end(),
                                  [](const Connection* m) { return m->state_.load() != Connection::kClosed; });
  if (static_cast<size_t>(open) > cap_) EvictOldestWaiting();
}

bool ConnectionTable::EvictOldestWaiting() {
  std::vector<Connection*> waiting;
  for (Connection* c : members_) {
    const int state = c->state_.load();
    if (state == Connection::kIdle || state == Connection::kHead) waiting.push_back(c);
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const Connection* a, const Connection* b) { return a->WaitingSince() < b->WaitingSince(); });
  for (Connection* c : waiting) {
    if (c->Evict()) return true;
  }
  return false;
}

void ConnectionTable::Remove(Connection* c) {
  std::lock_guard lock(mu_);
  std::erase(members_, c);
}

bool ConnectionTable::Admit() {
  if (admitted_.load() < cap_) {
    ++admitted_;
    return true;
  }
  // Make room: the connection that has waited longest, if any waits. It is
  // still counted until its thread ends, which it does at once. Connections
  // not yet in the table cannot be judged here: a few more are let in, and
  // each makes room when it joins.
  constexpr size_t kJoining = 64;
  std::lock_guard lock(mu_);
  const size_t admitted = admitted_.load();
  const bool joining = admitted > members_.size() && admitted < members_.size() + kJoining;
  if (EvictOldestWaiting() || joining) {
    ++admitted_;
    return true;
  }
  return false;
}

void ConnectionTable::Release() { --admitted_; }

void ConnectionTable::Stop() {
  stopping_.store(true);
  std::lock_guard lock(mu_);
  for (Connection* c : members_) c->Evict();
}

}  // namespace kit::http
