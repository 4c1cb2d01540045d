#pragma once
// A loopback TCP port on which nothing listens: bound on 127.0.0.1, read back
// and released at once, so a connection to it is refused until something else
// binds it. 0 when no port could be had.
//
//   const int port = tests::testing::UnusedLoopbackPort();

#include <netinet/in.h>
#include <sys/socket.h>

#include "kit/fsx/unique_fd.h"

namespace tests::testing {

inline int UnusedLoopbackPort() {
  kit::fsx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace tests::testing
