// The fake agent as a program, for the benchmark and manual runs:
//   vesk_fake_agent <socket path> [--seq N] [--error-code N] [--host IP:PORT:WEIGHT]...
// Serves until killed.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/vesk_agent/fake_agent.h"

namespace vp = ::vesk_sdk::protos::vant_packet;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socket path> [--seq N] [--error-code N] [--host IP:PORT:WEIGHT]...\n", argv[0]);
    return 2;
  }
  vp::ServiceResponse response;
  // Options are read as flag and value pairs. A last flag with no value is ignored, and --seq or
  // --error-code text that is not a number gives 0.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seq") {
      response.seq = std::atoi(value.c_str());
    } else if (flag == "--error-code") {
      response.error_code = std::atoi(value.c_str());
    } else if (flag == "--host") {
      const auto c1 = value.find(':');
      const auto c2 = value.find(':', c1 + 1);
      in_addr addr{};
      if (c1 == std::string::npos || c2 == std::string::npos ||
          inet_pton(AF_INET, value.substr(0, c1).c_str(), &addr) != 1) {
        std::fprintf(stderr, "bad --host %s\n", value.c_str());
        return 2;
      }
      vp::HostMessage host;
      // inet_pton yields network byte order; ntohl puts the first octet in the top byte.
      host.address = ntohl(addr.s_addr);
      host.port = static_cast<std::uint32_t>(std::strtoul(value.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10));
      host.weight = static_cast<std::uint32_t>(std::strtoul(value.substr(c2 + 1).c_str(), nullptr, 10));
      response.host.push_back(host);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // Blocked before the serving thread starts, so that sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tools::vesk_agent::FakeAgent agent(argv[1]);
  if (!agent.ok()) {
    std::perror("listen");
    return 1;
  }
  agent.SetResponse(response);
  int sig = 0;
  // Returning destroys agent, which stops its thread and removes the socket file.
  sigwait(&set, &sig);
  return 0;
}
