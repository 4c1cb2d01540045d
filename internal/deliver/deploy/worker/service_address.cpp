/*
 * Finds the address by which a host reaches this machine, restricted to addresses merixd's
 * listener on service.ip accepts. Resolve wraps getaddrinfo and owns the result list. ListenerOf
 * turns service.ip into an Ip, taking the resolver's first answer. ServiceAddressSeenBy then
 * connects to the host's addresses of an acceptable family and reads each connection's local
 * address with getsockname. It returns the first one the Listener takes, and otherwise builds an
 * error that names service.ip.
 */
#include "internal/deliver/deploy/worker/service_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "kit/fsx/unique_fd.h"

namespace internal::deliver::deploy::worker {
namespace {

using kit::gerr::Fail;

// One IP address without a port; an IPv4-mapped IPv6 address is the IPv4
// address it carries.
struct Ip {
  // Stays AF_UNSPEC when the sockaddr is neither IPv4 nor IPv6. ListenerOf uses that to reject
  // service.ip.
  int family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};

  static Ip Of(const sockaddr* a) {
    Ip ip;
    if (a->sa_family == AF_INET) {
      ip.family = AF_INET;
      ip.v4 = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
    } else if (a->sa_family == AF_INET6) {
      const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
      // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d. Taking the last four bytes makes
      // such a local address compare equal to a plain IPv4 listener address.
      if (IN6_IS_ADDR_V4MAPPED(&six)) {
        ip.family = AF_INET;
        std::memcpy(&ip.v4, six.s6_addr + 12, sizeof ip.v4);
      } else {
        ip.family = AF_INET6;
        ip.v6 = six;
      }
    }
    return ip;
  }
  static Ip Loopback4() {
    Ip ip;
    ip.family = AF_INET;
    ip.v4.s_addr = htonl(INADDR_LOOPBACK);
    return ip;
  }

  bool Wildcard() const { return family == AF_INET ? v4.s_addr == htonl(INADDR_ANY) : IN6_IS_ADDR_UNSPECIFIED(&v6); }
  bool operator==(const Ip& o) const {
    // Different families never compare equal, so an IPv6 listener never matches an IPv4 local
    // address exactly.
    if (family != o.family) return false;
    return family == AF_INET ? v4.s_addr == o.v4.s_addr : std::memcmp(&v6, &o.v6, sizeof v6) == 0;
  }
  std::string Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = family == AF_INET ? static_cast<const void*>(&v4) : static_cast<const void*>(&v6);
    // "?" stands in for the text when inet_ntop cannot format the bytes.
    return ::inet_ntop(family, bytes, text, sizeof text) != nullptr ? text : "?";
  }
};

// What merixd's listener on service.ip takes. An IPv6 listener also takes
// IPv4 connections when it is the wildcard (it is opened dual-stack).
struct Listener {
  std::string service_ip;
  Ip ip;

  bool TakesFamily(int family) const { return family == ip.family || (ip.family == AF_INET6 && ip.Wildcard()); }
  bool Takes(const Ip& local) const { return TakesFamily(local.family) && (ip.Wildcard() || local == ip); }
  std::string Families() const { return ip.family == AF_INET ? "IPv4" : ip.Wildcard() ? "IPv4 or IPv6" : "IPv6"; }
};

using AddrInfoPtr = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The system resolver's addresses for `node` (null: the loopback addresses).
kit::gerr::Result<AddrInfoPtr> Resolve(const char* node, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limiting the results to stream sockets keeps the same address from being repeated for other
  // socket types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(node, port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means the reason is in errno, not in gai_strerror.
    return Fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  // freeaddrinfo is the deleter, so the whole list is released when the pointer is dropped.
  return AddrInfoPtr(found, ::freeaddrinfo);
}

// service.ip as the listener resolves it: the first address given.
kit::gerr::Result<Listener> ListenerOf(const std::string& service_ip) {
  // An empty service.ip is passed as a null node. Port "0" only satisfies getaddrinfo, and the
  // port plays no part in the match.
  auto found = Resolve(service_ip.empty() ? nullptr : service_ip.c_str(), "0");
  if (!found) return Fail("service.ip \"" + service_ip + "\" does not resolve: " + found.error().Text());
  // Only the first resolved address is used, matching how the listener binds.
  Ip ip = Ip::Of((*found)->ai_addr);
  if (ip.family == AF_UNSPEC) return Fail("service.ip \"" + service_ip + "\" is not an IP address");
  return Listener{service_ip, ip};
}

std::string NotListenedOn(const Listener& l, const std::string& where, const Ip& local) {
  return "this machine reaches " + where + " from " + local.Text() +
         ", an address merixd does not listen on (service.ip " + l.service_ip +
         "): the hosts' reports would never arrive; set service.ip to the address the hosts reach " + "this machine by";
}

std::string NoAddressOfFamily(const Listener& l, const std::string& host) {
  return host + " has no " + l.Families() + " address, and merixd listens on service.ip " + l.service_ip +
         ": the hosts' reports would never arrive; list the hosts by " + l.Families() +
         " addresses, or set service.ip to an address of the hosts' network";
}

}  // namespace

kit::gerr::Result<std::string> ServiceAddressSeenBy(const std::string& service_ip, const std::string& host, int port) {
  auto listener = ListenerOf(service_ip);
  if (!listener) return std::unexpected(listener.error());
  const std::string where = host + ":" + std::to_string(port);
  if (host == "127.0.0.1") {
    if (listener->Takes(Ip::Loopback4())) return std::string("127.0.0.1");
    return Fail(NotListenedOn(*listener, where, Ip::Loopback4()));
  }

  // The host is resolved with the port the caller gives, so each connect attempt below goes to
  // that port.
  auto found = Resolve(host.c_str(), std::to_string(port));
  if (!found) return Fail("connect to " + where + ": " + found.error().Text());
  std::vector<const addrinfo*> addresses;
  for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
    if (listener->TakesFamily(a->ai_family)) addresses.push_back(a);
  }
  if (addresses.empty()) return Fail(NoAddressOfFamily(*listener, host));
  // IPv4 first, so that the hosts report over IPv4 wherever they can.
  std::stable_partition(addresses.begin(), addresses.end(), [](const addrinfo* a) { return a->ai_family == AF_INET; });

  std::optional<Ip> refused;  // the first local address merixd does not listen on
  std::string why;
  for (const addrinfo* a : addresses) {
    // UniqueFd closes each socket when its loop iteration ends, whether or not it connected.
    kit::fsx::UniqueFd s(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || ::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // Only the last connect failure is kept. It is reported when no address connected at all.
      why = std::strerror(errno);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // After connect, getsockname gives the local address the kernel chose to reach the host, which
    // is the address the host would see.
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return Fail("connect to " + where + ": " + std::strerror(errno));
    }
    const Ip seen = Ip::Of(reinterpret_cast<const sockaddr*>(&local));
    // The first accepted address wins. Because IPv4 entries come first, an IPv4 answer is
    // preferred.
    if (listener->Takes(seen)) return seen.Text();
    if (!refused) refused = seen;
  }
  // A connection that succeeded from a refused address is reported ahead of connect errors, since
  // it points at service.ip.
  if (refused) return Fail(NotListenedOn(*listener, where, *refused));
  return Fail("connect to " + where + ": " + why);
}

}  // namespace internal::deliver::deploy::worker
