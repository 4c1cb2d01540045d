// The address the hosts are given to report to, against listening sockets on
// loopback addresses standing for the hosts' SSH ports.
#include "internal/deliver/deploy/worker/service_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "tests/testing/host_store.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/temp_dir.h"
#include "tools/common/loopback.h"

namespace internal::deliver::deploy::worker {
namespace {

using tools::common::LoopbackSocket;

// A socket listening on a free port of `ip` stands for a host's SSH port; one
// only bound, for a port where nothing answers.
kit::gerr::Result<LoopbackSocket> Socket(const std::string& ip, bool listen) {
  // A socket that is bound but not listening refuses connections, which the nothing-answers case
  // relies on.
  return LoopbackSocket::Open({.ip = ip, .listen = listen});
}
// Gives port 0 for a socket that failed to open, so the case table can still be built before the
// IPv6 rows are skipped.
int PortOf(const kit::gerr::Result<LoopbackSocket>& socket) { return socket ? socket->Port() : 0; }

TEST(ServiceAddressTest, TheHostsAreGivenAnAddressMerixdListensOn) {
  const auto host4 = Socket("127.0.0.2", true), host6 = Socket("::1", true), silent = Socket("127.0.0.2", false);
  ASSERT_TRUE(host4.has_value() && silent.has_value()) << "cannot listen on 127.0.0.2";
  // When the CI environment variable is set, a missing IPv6 loopback fails the test; otherwise
  // only a warning is printed and the IPv6 cases are left out.
  if (!host6.has_value()) {
    if (std::getenv("CI")) FAIL() << "cannot listen on ::1: the IPv6 cases need the IPv6 loopback";
    std::fprintf(stderr, "WARNING: no IPv6 loopback (::1): the IPv6 cases are not run\n");
  }
  // This port text goes into the expected messages that quote host:port.
  const std::string p4 = std::to_string(PortOf(host4));
  struct Case {
    const char* name;
    std::string service_ip, host;
    int port;
    bool ipv6;          // needs the IPv6 loopback
    std::string want;   // the address given, or
    std::string error;  // the whole error text
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.2", PortOf(host4), false, "127.0.0.1", ""},
      {"the IPv4 wildcard", "0.0.0.0", "127.0.0.2", PortOf(host4), false, "127.0.0.1", ""},
      {"the IPv6 wildcard takes IPv4 as well", "::", "127.0.0.2", PortOf(host4), false, "127.0.0.1", ""},
      {"this machine, without a connection", "127.0.0.1", "127.0.0.1", 1, false, "127.0.0.1", ""},
      {"IPv6", "::1", "::1", PortOf(host6), true, "::1", ""},
      {"the IPv6 wildcard", "::", "::1", PortOf(host6), true, "::1", ""},
      // What would have given the hosts an address nobody serves.
      {"an IPv6 host for an IPv4 service.ip", "127.0.0.1", "::1", PortOf(host6), true, "",
       "::1 has no IPv4 address, and merixd listens on service.ip 127.0.0.1: the hosts' reports would never arrive; "
       "list the hosts by IPv4 addresses, or set service.ip to an address of the hosts' network"},
      {"an IPv4 host for an IPv6 service.ip", "::1", "127.0.0.2", PortOf(host4), false, "",
       "127.0.0.2 has no IPv6 address, and merixd listens on service.ip ::1: the hosts' reports would never arrive; "
       "list the hosts by IPv6 addresses, or set service.ip to an address of the hosts' network"},
      {"reached from another address than service.ip", "127.0.0.5", "127.0.0.2", PortOf(host4), false, "",
       "this machine reaches 127.0.0.2:" + p4 +
           " from 127.0.0.1, an address merixd does not listen on (service.ip 127.0.0.5): the hosts' reports would "
           "never arrive; set service.ip to the address the hosts reach this machine by"},
      {"this machine, with service.ip elsewhere", "127.0.0.5", "127.0.0.1", 22, false, "",
       "this machine reaches 127.0.0.1:22 from 127.0.0.1, an address merixd does not listen on (service.ip "
       "127.0.0.5): the hosts' reports would never arrive; set service.ip to the address the hosts reach this "
       "machine by"},
      {"nothing answers", "127.0.0.1", "127.0.0.2", PortOf(silent), false, "",
       "connect to 127.0.0.2:" + std::to_string(PortOf(silent)) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without ::1 the IPv6 rows are skipped, since their ports came from PortOf's 0.
    if (c.ipv6 && !host6.has_value()) continue;
    auto got = ServiceAddressSeenBy(c.service_ip, c.host, c.port);
    // An empty error field marks a case that must succeed; otherwise the whole error text is
    // compared.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      // On an unexpected success, the returned address is printed.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Readying stops at the address, before any host is connected, with the
// reason naming service.ip.
TEST(ServiceAddressTest, ReadyingFailsWhenTheHostsCannotBeGivenOne) {
  const auto host6 = Socket("::1", true);
  if (!host6.has_value()) {
    if (std::getenv("CI")) FAIL() << "cannot listen on ::1: the test needs the IPv6 loopback";
    GTEST_SKIP() << "no IPv6 loopback (::1)";
  }
  tests::testing::HostStore hosts;
  storage::SingleHostConfig h;
  h.Ip = "::1";
  h.Port = PortOf(host6);
  h.Username = "root";
  h.Auth = "keyfile";
  // The key file does not exist, and the expected error is the address one, not a login failure.
  h.KeyFile = "/no/such/key";
  hosts.SetHosts({h});
  tests::testing::TempDir tmp;
  PathConfig path;
  path.RemoteMerxDir = "/opt/merx";
  path.ScriptsDir = tmp.path() + "/scripts";
  path.ToolsDir = tmp.path() + "/tools";
  auto logger = std::make_shared<tests::testing::RecordingLogger>();
  SshWorker worker(path, 8080, logger, hosts.store(), std::make_shared<InitEnv>("127.0.0.1"));

  auto ready = worker.Ready();
  ASSERT_FALSE(ready);
  // The reason from the address check follows the prefix init merx ip error: with no separator.
  EXPECT_TRUE(
      ready.error().Text().starts_with("init merx ip error:::1 has no IPv4 address, and merixd listens on "
                                       "service.ip 127.0.0.1"))
      << ready.error().Text();
  // A failed Ready leaves the worker not ready and with no server IP recorded.
  EXPECT_FALSE(worker.HasReady());
  EXPECT_EQ(worker.ServerIp(), "");
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
