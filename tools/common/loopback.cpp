/*
 * Opens TCP sockets bound to an address of this machine and tests whether a port is taken. Open
 * parses the address with AddressOf, binds, optionally listens, then reads the bound address back
 * so that a requested port 0 turns into the port the kernel chose. UnusedLoopbackPort and
 * PortInUse both rest on a bind that is released again when its descriptor closes.
 */
#include "tools/common/loopback.h"

#include <arpa/inet.h>

#include <cerrno>

#include "kit/fsx/fsx.h"

namespace tools::common {
namespace {

// `ip` and `port` as a socket address and its length; 0 when `ip` is not an
// address.
socklen_t AddressOf(const std::string& ip, int port, sockaddr_storage& out) {
  // Zeroed first so that the bytes neither address form sets stay zero; sockaddr_storage holds
  // either form, and IPv6 is tried before IPv4.
  out = {};
  if (auto* six = reinterpret_cast<sockaddr_in6*>(&out); ::inet_pton(AF_INET6, ip.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *six;
  }
  if (auto* four = reinterpret_cast<sockaddr_in*>(&out); ::inet_pton(AF_INET, ip.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *four;
  }
  return 0;
}

int PortOf(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

kit::gerr::Result<LoopbackSocket> LoopbackSocket::Open(const Options& options) {
  const std::string where = options.ip + ":" + std::to_string(options.port);
  sockaddr_storage addr;
  socklen_t len = AddressOf(options.ip, options.port, addr);
  if (len == 0) return kit::gerr::Fail("not an IP address: " + options.ip);
  kit::fsx::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return kit::gerr::Fail(kit::fsx::PosixError("socket", where, errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return kit::gerr::Fail(kit::fsx::PosixError("bind", where, errno));
  }
  if (options.listen && ::listen(fd.get(), options.backlog) != 0) {
    return kit::gerr::Fail(kit::fsx::PosixError("listen", where, errno));
  }
  // With port 0 the kernel picked the port at bind; getsockname reads the real one back into addr,
  // so 0 becomes, say, 40123, which is what Port then reports.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return kit::gerr::Fail(kit::fsx::PosixError("getsockname", where, errno));
  }
  return LoopbackSocket(std::move(fd), options.ip, PortOf(addr));
}

std::string LoopbackSocket::Address() const {
  const bool six = ip_.find(':') != std::string::npos;
  return (six ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

kit::gerr::Result<int> UnusedLoopbackPort() {
  // Bound without listening, so nothing accepts on it; the socket closes when `bound` goes out of
  // scope at return, leaving only the number.
  auto bound = LoopbackSocket::Open({.listen = false});
  if (!bound) return std::unexpected(bound.error());
  return bound->Port();
}

bool PortInUse(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  kit::fsx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // As the service binds: connections of an earlier run waiting out their
  // close do not count, only a socket that listens there.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only a bind failing with EADDRINUSE counts as taken; a non-IPv4 host or a socket that cannot
  // be made gives false, and a successful bind is released when fd closes on return.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

}  // namespace tools::common
