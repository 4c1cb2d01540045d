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

// A worker reads a streaming body in pieces of this size.
constexpr size_t kReadPiece = size_t(128) << 10;
// A waiting connection keeps at most this much buffer capacity.
constexpr size_t kKeptCapacity = 4096;

void Address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

int Millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

}  // namespace

size_t DefaultMaxConnections() {
  rlimit files{};
  size_t cap = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    cap = files.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(files.rlim_cur / 2);
  }
  return std::max<size_t>(cap, 8);
}

// ---------------------------------------------------------------- BodyPace

void BodyPace::Start(Clock::time_point now) {
  started_.store(Nanos(now));
  waited_.store(0);
  wait_since_.store(0);
  bytes_.store(0);
  active_.store(true);
}

Clock::time_point BodyPace::Started() const { return Clock::time_point(Clock::duration(started_.load())); }

void BodyPace::WaitEnds(Clock::time_point now) {
  const int64_t since = wait_since_.exchange(0);
  if (since != 0) waited_.fetch_add(Nanos(now) - since);
}

int64_t BodyPace::Waited(int64_t now) const {
  const int64_t since = wait_since_.load();
  return waited_.load() + (since != 0 ? now - since : 0);
}

bool BodyPace::Behind(Clock::time_point now, const Limits& limits) const {
  if (limits.min_body_rate == 0) return false;
  const double due = static_cast<double>(limits.min_body_rate) * static_cast<double>(Waited(Nanos(now))) / 1e9;
  return static_cast<double>(bytes_.load()) < due;
}

bool BodyPace::Ended(Clock::time_point now, const Limits& limits) const {
  const auto grace = std::chrono::duration_cast<Clock::duration>(limits.body_rate_grace).count();
  return Waited(Nanos(now)) >= grace && Behind(now, limits);
}

Clock::duration BodyPace::WaitLeft(Clock::time_point now, const Limits& limits) const {
  if (limits.min_body_rate == 0) return Clock::duration::max();
  // The body ends once the waiting reaches the later of the grace period and
  // the time its bytes so far are worth at the minimum rate.
  const double worth = static_cast<double>(bytes_.load()) * 1e9 / static_cast<double>(limits.min_body_rate);
  const double grace = static_cast<double>(std::chrono::duration_cast<Clock::duration>(limits.body_rate_grace).count());
  const double left = std::max(worth, grace) - static_cast<double>(Waited(Nanos(now)));
  if (left <= 0) return Clock::duration::zero();
  if (left >= 1e18) return Clock::duration::max();
  return Clock::duration(static_cast<int64_t>(left));
}

// ---------------------------------------------------------------- Connection

void Connection::Open(kit::fsx::UniqueFd fd, Clock::time_point now) {
  fd_ = std::move(fd);
  state = State::kIdle;
  since = now;
  served = 0;
  quick_client = false;
  keep = false;
}

void Connection::Close() {
  fd_.Reset();
  addresses_known_ = false;
  remote_ip_.clear();
  local_ip_.clear();
  remote_port_ = local_port_ = -1;
  std::string().swap(in_);
  in_begin_ = 0;
  std::string().swap(out_);
  out_begin_ = 0;
  body_cut.reset();
  parser.reset();
  decoder.reset();
  incoming.reset();
  pace_.Stop();
}

void Connection::LearnAddresses() {
  if (addresses_known_) return;
  addresses_known_ = true;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(Fd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, len, remote_ip_, remote_port_);
  len = sizeof addr;
  if (::getsockname(Fd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, len, local_ip_, local_port_);
}

const std::string& Connection::RemoteIp() {
  LearnAddresses();
  return remote_ip_;
}

int Connection::RemotePort() {
  LearnAddresses();
  return remote_port_;
}

const std::string& Connection::LocalIp() {
  LearnAddresses();
  return local_ip_;
}

int Connection::LocalPort() {
  LearnAddresses();
  return local_port_;
}

void Connection::Consume(size_t n) {
  in_begin_ += n;
  if (in_begin_ == in_.size()) {
    in_.clear();
    in_begin_ = 0;
  } else if (in_begin_ > kKeptCapacity && in_begin_ * 2 > in_.size()) {
    in_.erase(0, in_begin_);
    in_begin_ = 0;
  }
}

void Connection::Trim() {
  if (in_begin_ == in_.size() && in_.capacity() > kKeptCapacity) std::string().swap(in_);
  if (!HasOutput() && out_.capacity() > kKeptCapacity) std::string().swap(out_);
}

bool Connection::Flush() {
  while (out_begin_ < out_.size()) {
    const ssize_t n = ::send(Fd(), out_.data() + out_begin_, out_.size() - out_begin_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_begin_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  out_.clear();
  out_begin_ = 0;
  return true;
}

bool Connection::SendNow(std::string_view bytes) {
  if (!HasOutput()) {
    // Most replies leave in one call, straight from the caller's bytes.
    ssize_t n;
    do n = ::send(Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    bytes.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
    if (bytes.empty()) return true;
  }
  out_.append(bytes);
  return Flush();
}

BodyEnd Connection::ReadBody(BodyDecoder& decoder, const httplib::ContentReceiver& out, const Limits& limits) {
  auto feed = [&](std::string_view data, size_t& consumed) {
    const BodyDecoder::Status s = decoder.Feed(data, consumed, out);
    pace_.Received(consumed);
    return s;
  };
  auto end_of = [](BodyDecoder::Status s) {
    switch (s) {
      case BodyDecoder::Status::kMalformed: return BodyEnd::kMalformed;
      case BodyDecoder::Status::kUndecodable: return BodyEnd::kUndecodable;
      case BodyDecoder::Status::kStopped: return BodyEnd::kMalformed;  // the rest is not read
      default: return BodyEnd::kComplete;
    }
  };
  size_t consumed = 0;
  BodyDecoder::Status status = feed(Input(), consumed);
  Consume(consumed);
  if (status != BodyDecoder::Status::kMore) return end_of(status);

  std::unique_ptr<char[]> piece(new char[kReadPiece]);
  for (;;) {
    const ssize_t n = ::recv(Fd(), piece.get(), kReadPiece, 0);
    if (n == 0) return BodyEnd::kClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return BodyEnd::kMalformed;
      const auto now = Clock::now();
      const auto rate_left = pace_.WaitLeft(now, limits);
      const auto wait = std::min<Clock::duration>(rate_left, limits.silence_timeout);
      pace_.WaitBegins(now);
      pollfd p{Fd(), POLLIN, 0};
      int ready;
      do ready = ::poll(&p, 1, Millis(wait));
      while (ready < 0 && errno == EINTR);
      pace_.WaitEnds(Clock::now());
      if (ready < 0) return BodyEnd::kMalformed;
      if (ready == 0) return rate_left <= limits.silence_timeout ? BodyEnd::kTooSlow : BodyEnd::kTimedOut;
      continue;
    }
    status = feed(std::string_view(piece.get(), static_cast<size_t>(n)), consumed);
    if (status != BodyDecoder::Status::kMore) {
      Append(std::string_view(piece.get() + consumed, static_cast<size_t>(n) - consumed));
      return end_of(status);
    }
  }
}

}  // namespace kit::http
