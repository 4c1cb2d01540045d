#pragma once
// TCP sockets on this machine's own addresses, for the tools that start
// servers and for the tests: a socket bound to a port of a loopback address
// (127.0.0.1 unless asked otherwise; 127.0.0.x and ::1 too), listening or
// only bound; a port on which nothing listens; whether a port is taken.
// A LoopbackSocket is used by one thread at a time; the functions are safe
// from any thread.
//
//   auto listener = tools::common::LoopbackSocket::Listen();
//   if (!listener) return std::unexpected(listener.error());
//   const std::string address = listener->Address();  // "127.0.0.1:40123"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "kit/fsx/unique_fd.h"
#include "kit/gerr/error.h"

namespace tools::common {

class LoopbackSocket {
 public:
  struct Options {
    std::string ip = "127.0.0.1";  // an IPv4 or IPv6 address of this machine
    int port = 0;                  // 0: a free one
    bool listen = true;            // false: bound only, connections to it are refused
    int backlog = 8;               // the listen queue's length
  };

  static kit::gerr::Result<LoopbackSocket> Open(const Options& options);
  // Listening on a free port of 127.0.0.1 with a queue of `backlog`.
  static kit::gerr::Result<LoopbackSocket> Listen(int backlog = 8) { return Open({.backlog = backlog}); }

  int Fd() const { return fd_.get(); }
  int Port() const { return port_; }
  // "ip:port", with the IPv6 address in brackets.
  std::string Address() const;
  // Closes the socket: connections to its port are refused from then on.
  void Close() { fd_.Reset(); }

 private:
  LoopbackSocket(kit::fsx::UniqueFd fd, std::string ip, int port)
      : fd_(std::move(fd)), ip_(std::move(ip)), port_(port) {}

  kit::fsx::UniqueFd fd_;
  std::string ip_;
  int port_ = 0;
};

// 127.0.0.1:port as a socket address, for connect.
sockaddr_in LoopbackAddress(int port);

// A port of 127.0.0.1 on which nothing listens: bound, read back and
// released at once, so a connection to it is refused until something else
// binds it.
kit::gerr::Result<int> UnusedLoopbackPort();

// Whether something already listens on the IPv4 address `host` and `port`,
// so that a service could not listen there. Connections of an earlier
// listener waiting out their close do not count.
bool PortInUse(const std::string& host, int port);

}  // namespace tools::common
