/*
 * A connection owns its socket and two buffers: in_ holds read bytes with in_begin_ marking how
 * many are consumed, out_ holds unsent reply bytes with out_begin_. Sending never waits: SendNow
 * tries the caller's bytes straight away and queues the rest, and Flush drains the queue until the
 * socket would block. For a streaming route, StartBody builds a BodyReader over the pending
 * request's framing, and ReadBody takes what Input already holds, then reads the socket itself,
 * polling between reads until the reader's deadline. Addresses are looked up once, on first use.
 */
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

// A streaming body (an upload, gigabytes) is read in larger pieces than the
// event loop's workers read heads and plain bodies in: fewer reads for each
// byte. The buffer lives only while the body is read.
constexpr size_t kStreamReadPiece = size_t(128) << 10;
// A waiting connection keeps at most this much buffer capacity.
constexpr size_t kKeptCapacity = 4096;

void Address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // Numeric flags give the address and port as text with no name lookup; on failure `ip` and
  // `port` are left untouched.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

int Millis(Clock::duration d) {
  // Rounding up keeps poll from waking a millisecond early and looping; a passed deadline clamps
  // to 0 and a far one to INT32_MAX. Example: 1.2 ms becomes 2.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

}  // namespace

size_t DefaultMaxConnections() {
  rlimit files{};
  size_t cap = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // Half the soft descriptor limit, 2^20 when unlimited, 1024 when unreadable, never below 8.
    // Example: a limit of 1024 gives 512.
    cap = files.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(files.rlim_cur / 2);
  }
  return std::max<size_t>(cap, 8);
}

// ---------------------------------------------------------------- Connection

void Connection::Open(kit::fsx::UniqueFd fd, Clock::time_point now) {
  fd_ = std::move(fd);
  // Only the bookkeeping is reset; buffers and addresses stay as Close left them.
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
  // Swapping with a fresh string frees the capacity, which clear would keep.
  std::string().swap(in_);
  in_begin_ = 0;
  std::string().swap(out_);
  out_begin_ = 0;
  body_cut.reset();
  parser.reset();
  // Destroying the reader stops the pace.
  body.reset();
  incoming.reset();
}

void Connection::LearnAddresses() {
  if (addresses_known_) return;
  // Set before the lookups, so a failed one is not retried.
  addresses_known_ = true;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(Fd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, len, remote_ip_, remote_port_);
  // getpeername overwrote len.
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
  // Only buffers holding nothing are freed.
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
    // EAGAIN leaves the rest queued and reports success; a zero return or any other error reports
    // failure.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  out_.clear();
  out_begin_ = 0;
  return true;
}

bool Connection::SendNow(std::string_view bytes) {
  // Sending straight is allowed only with nothing queued, or the bytes would overtake earlier
  // output.
  if (!HasOutput()) {
    // Most replies leave in one call, straight from the caller's bytes.
    ssize_t n;
    do n = ::send(Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // On EAGAIN n is -1 and nothing is removed.
    bytes.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
    if (bytes.empty()) return true;
  }
  out_.append(bytes);
  return Flush();
}

std::unique_ptr<BodyReader> Connection::StartBody(size_t bound, const Limits& limits, Clock::time_point now) {
  // Requires `incoming` to be set; an absent Content-Encoding gives an empty string.
  const Incoming& in = *incoming;
  return std::make_unique<BodyReader>(
      std::make_unique<BodyDecoder>(in.framing, in.req.get_header_value("Content-Encoding"), limits, in.head_bytes,
                                    in.head_lines),
      bound, pace_, limits, now);
}

BodyEnd Connection::ReadBody(BodyReader& reader, const httplib::ContentReceiver& out) {
  size_t consumed = 0;
  // Bytes read along with the head come first; if the body ends within them, the socket is not
  // read.
  std::optional<BodyEnd> end = reader.Take(Input(), consumed, out);
  Consume(consumed);
  if (end) return *end;

  std::unique_ptr<char[]> piece(new char[kStreamReadPiece]);
  for (;;) {
    const ssize_t n = ::recv(Fd(), piece.get(), kStreamReadPiece, 0);
    if (n > 0) {
      const std::string_view got(piece.get(), static_cast<size_t>(n));
      end = reader.Take(got, consumed, out);
      if (!end) continue;
      // Bytes of the piece past the body's end stay in Input for the next request.
      Append(got.substr(consumed));
      return *end;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the client closed (kClosed); any error but EAGAIN is kMalformed.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return BodyReader::Lost(n == 0);
    end = AwaitBytes(reader);
    if (end) return *end;
  }
}

std::optional<BodyEnd> Connection::AwaitBytes(const BodyReader& reader) {
  for (;;) {
    const auto now = Clock::now();
    // Checked each round, so a deadline passed during an interrupt or an early wake ends the wait.
    if (auto end = reader.Overdue(now)) return end;
    pollfd p{Fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, Millis(reader.Deadline(now) - now));
    // Readable, or an error or hangup, goes back to recv, which reports it; a timeout loops to
    // Overdue.
    if (ready > 0) return std::nullopt;
    if (ready < 0 && errno != EINTR) return BodyReader::Lost(false);
  }
}

}  // namespace kit::http
