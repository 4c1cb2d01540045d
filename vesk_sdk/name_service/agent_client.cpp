/*
 * Makes one name-service lookup over the agent's Unix socket. AskAgent opens a socket, connects,
 * writes one encoded request packet, then reads the reply header and the body it announces. One
 * deadline, fixed at the start from io_timeout, is shared by every step. Before each blocking
 * call, ArmFor sets the socket's send and receive timeouts to the time still left, so the whole
 * exchange is bounded rather than each call. A timeout surfaces as EAGAIN and reads as timed out
 * waiting for the agent.
 */
#include "vesk_sdk/name_service/agent_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "vesk_sdk/common/diag.h"
#include "vesk_sdk/common/owned_fd.h"
#include "vesk_sdk/name_service/service_entry.h"
#include "vesk_sdk/protos/vant_packet/packet.h"

namespace vesk_sdk::name_service {
namespace {

namespace vp = protos::vant_packet;
using common::Fail;
using common::Result;

constexpr std::size_t kReadChunk = 64 * 1024;

std::string SystemError(const char* what, int err) {
  // Socket timeouts show up as EAGAIN or EWOULDBLOCK, and ArmFor passes EAGAIN itself once the
  // deadline has passed, so both read as a timeout.
  if (err == EAGAIN || err == EWOULDBLOCK) return std::string(what) + ": timed out waiting for the agent";
  return std::string(what) + ": " + std::strerror(err);
}

using Clock = std::chrono::steady_clock;

// Gives the next blocking call on the socket what is left of the exchange's
// time; fails once nothing is left.
Result<void> ArmFor(int fd, Clock::time_point deadline, const char* what) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail(SystemError(what, EAGAIN));
  timeval tv{};
  // With 1500000 microseconds left, tv_sec is 1 and tv_usec is 500000.
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  // SO_SNDTIMEO also bounds a connect that waits for a full listen backlog.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Fail(SystemError("setsockopt", errno));
  }
  return {};
}

Result<void> Connect(const common::OwnedFd& sock, const AgentExchange& how, Clock::time_point deadline) {
  // errno is still that of the failed socket call, since nothing runs between the two.
  if (sock.get() < 0) return Fail(SystemError("socket", errno));
  if (auto armed = ArmFor(sock.get(), deadline, "connect"); !armed) return armed;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused, so the zero left by addr{} always ends it.
  if (how.socket_path.size() >= sizeof addr.sun_path) return Fail("connect: socket path too long");
  std::memcpy(addr.sun_path, how.socket_path.data(), how.socket_path.size());
  // A Unix-domain connect that was interrupted has not connected; it can be
  // made again.
  while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return Fail(SystemError("connect", errno));
  }
  return {};
}

Result<void> WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (auto armed = ArmFor(fd, deadline, "write"); !armed) return armed;
    // MSG_NOSIGNAL: an agent that has gone away is a write error, not SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends exactly `count` bytes to `out`, growing it chunk by chunk so that a
// reply that ends early never costs the announced length.
Result<void> ReadExact(int fd, std::size_t count, std::string& out, Clock::time_point deadline) {
  while (count > 0) {
    if (auto armed = ArmFor(fd, deadline, "read"); !armed) return armed;
    const std::size_t chunk = std::min(count, kReadChunk);
    const std::size_t old = out.size();
    // out grows at most one chunk ahead of what arrived and is cut back to the bytes read, so it
    // never holds unread filler.
    out.resize(old + chunk);
    const ssize_t n = ::read(fd, out.data() + old, chunk);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return Fail(SystemError("read", errno));
    }
    out.resize(old + static_cast<std::size_t>(n));
    // The bytes read before the end of stream stay in out.
    if (n == 0) return Fail("read: unexpected end of stream");
    count -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<vp::ServiceResponse> ReadReply(int fd, Clock::time_point deadline) {
  std::string header;
  if (auto r = ReadExact(fd, vp::kShortHeaderSize, header, deadline); !r) return std::unexpected(r.error());
  auto packet = vp::parse_header(header);
  if (!packet) return std::unexpected(packet.error());
  // length counts the header too; a smaller value would make body_size wrap around.
  if (packet->length < vp::kShortHeaderSize) {
    return Fail("packet length error,len=" + std::to_string(packet->length));
  }
  const std::size_t body_size = packet->length - vp::kShortHeaderSize;
  // Checked before ReadExact allocates anything for the body.
  if (body_size > kMaxReplyBody) return Fail("packet length too large,len=" + std::to_string(packet->length));
  std::string body;
  if (auto r = ReadExact(fd, body_size, body, deadline); !r) return std::unexpected(r.error());
  return vp::DecodeServiceResponse(body);
}

}  // namespace

Result<vp::ServiceResponse> AskAgent(const AgentExchange& how, std::string_view caller, std::string_view name) {
  // One deadline for the whole exchange; every later ArmFor measures from it.
  const Clock::time_point deadline = Clock::now() + how.io_timeout;
  // OwnedFd closes the socket on every return, failed ones included.
  const common::OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (auto r = Connect(sock, how, deadline); !r) return std::unexpected(r.error());

  vp::ServiceRequest request;
  request.num1 = 5;
  request.num2 = 1;
  request.caller = std::string(caller);
  request.name = std::string(name);
  vp::Packet packet;
  packet.flag = vp::kPacketFlag;
  packet.proto = vp::kProtoShort;
  packet.aux8 = 1;
  packet.body = vp::EncodeServiceRequest(request);
  std::string wire;
  vp::encode_packet(packet, wire);
  if (auto r = WriteAll(sock.get(), wire, deadline); !r) return std::unexpected(r.error());

  auto reply = ReadReply(sock.get(), deadline);
  // Only reply failures go to the diagnostics; connect and write failures are just returned, and
  // the reply is returned either way.
  if (!reply) common::EmitError(kDiagTarget, "error" + reply.error().Text());
  return reply;
}

}  // namespace vesk_sdk::name_service
