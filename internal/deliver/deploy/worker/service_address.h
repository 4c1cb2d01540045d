#pragma once
// The address the hosts are given to send their reports to merixd (the
// worker script's --server): the service's own address as the first host
// sees it, and one that merixd listens on. An address merixd does not listen
// on would leave every report unanswered and a run waiting without a word,
// so such an address is refused with a reason that names service.ip.
//
// Stateless; safe to call from any thread.

#include <string>

#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

// The address of this machine that the host at host:port reaches it by,
// among those a listener on `service_ip` takes:
//  - service.ip is resolved as the listener resolves it (the first address
//    the system's resolver gives); an IPv4 address takes IPv4 connections
//    only, an IPv6 one IPv6 only, and "::" both;
//  - "127.0.0.1" as the host is this machine, reached at 127.0.0.1 without a
//    connection;
//  - otherwise the host (an address, or a name resolved like the SSH
//    connection resolves it) is connected over each of its addresses of a
//    family the listener takes, IPv4 first, and the connection's local
//    address is the answer when the listener takes it: the wildcard of its
//    family, or exactly that address.
// Fails when the host cannot be connected, and when no address merixd listens
// on can be found (the error names service.ip).
kit::gerr::Result<std::string> ServiceAddressSeenBy(const std::string& service_ip, const std::string& host, int port);

}  // namespace internal::deliver::deploy::worker
