/*
 * Tests SshHosts, which starts fake hosts that the real OpenSSH client can reach. Ssh runs one
 * command per connection and returns its merged output. The tests check each host's hostname and
 * that files written over SSH appear on the test machine through OnMachine. They also cover the
 * sudo and no-sudo users and the clock-offset switch, and check that releasing the SshHosts stops
 * its servers.
 */
#include "tests/support/hosts/ssh_hosts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kit/fsx/fsx.h"

namespace tests::support {
namespace {

// Runs a line through the OpenSSH client as `user` on `host`; returns the output
// (empty on failure).
std::string Ssh(const SshHosts& hosts, const FakeHost& host, const std::string& user, const std::string& command) {
  // BatchMode forbids prompts and strict checking against the hosts' own known-hosts file requires
  // the fake host's key to be listed there; 2>&1 keeps ssh's own errors in the output.
  std::string line = "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + hosts.KnownHostsFile() +
                     " -i " + hosts.ClientKeyFile() + " -p " + std::to_string(host.port) + " " + user + "@" + host.ip +
                     " '" + command + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

TEST(SshHostsTest, EachHostHasItsOwnNameAndPrivateDirectories) {
  auto started = SshHosts::Start();
  ASSERT_TRUE(started) << started.error().Text();
  const SshHosts& hosts = **started;
  ASSERT_EQ(hosts.Hosts().size(), 2u);

  for (size_t i = 0; i < 2; ++i) {
    const FakeHost& h = hosts.Host(i);
    SCOPED_TRACE(h.ip);
    EXPECT_EQ(h.hostname, "fake-host" + std::to_string(i + 1));
    EXPECT_EQ(Ssh(hosts, h, "root", "hostname"), h.hostname + "\n");
    std::string marker = hosts.RemoteMerxDir() + "/marker";
    // The whole chain must print only the hostname, so the write to /usr/local/vantrel/v prints
    // nothing when it succeeds.
    EXPECT_EQ(Ssh(hosts, h, "root", "mkdir -p " + hosts.RemoteMerxDir() + " && echo " + h.hostname + " > " + marker +
                                        " && echo v > /usr/local/vantrel/v && cat " + marker),
              h.hostname + "\n");
    // OnMachine gives the local path of a file on the host, so the marker written over SSH must be
    // readable here with the same content.
    auto on_machine = kit::fsx::ReadFile(h.OnMachine(marker));
    ASSERT_TRUE(on_machine) << on_machine.error().Text();
    EXPECT_EQ(*on_machine, h.hostname + "\n");
    EXPECT_TRUE(kit::fsx::ReadFile(h.OnMachine("/usr/local/vantrel/v")));
  }
}

TEST(SshHostsTest, UsersAndClockSwitch) {
  auto started = SshHosts::Start({.ips = {"127.0.0.2"}});
  ASSERT_TRUE(started) << started.error().Text();
  const SshHosts& hosts = **started;
  const FakeHost& h = hosts.Host(0);

  // sudo -n never prompts: merx gets uid 0, while merxnosudo fails with a message asking for a
  // password.
  EXPECT_EQ(Ssh(hosts, h, "merx", "sudo -n id -u"), "0\n");
  EXPECT_NE(Ssh(hosts, h, "merxnosudo", "sudo -n id -u").find("password is required"), std::string::npos);

  ASSERT_TRUE(kit::fsx::WriteFileAtomic(h.SwitchDir() + "/date-offset", "1000\n", 0644));
  // With the offset written to the host's switch, its local and UTC epoch readings are expected to
  // differ by 1000 seconds; 1001 is also accepted.
  std::string skewed = Ssh(hosts, h, "root", "echo $(( $(date +%s) - $(date -u +%s) ))");
  EXPECT_TRUE(skewed == "1000\n" || skewed == "1001\n") << skewed;
}

TEST(SshHostsTest, StopEndsTheServers) {
  auto started = SshHosts::Start({.ips = {"127.0.0.3"}});
  ASSERT_TRUE(started) << started.error().Text();
  // Host and directory are copied before the reset destroys the SshHosts.
  const FakeHost h = (*started)->Host(0);
  std::string dir = (*started)->Dir();
  started->reset();
  std::string line = "python3 -c 'import socket,sys; s=socket.socket(); sys.exit(s.connect_ex((\"" + h.ip + "\", " +
                     std::to_string(h.port) + ")) == 0)'";
  // The script exits 1 when the connection succeeds and 0 when it fails, so status 0 means nothing
  // accepts any more.
  EXPECT_EQ(std::system(line.c_str()), 0) << "server still accepts on " << h.ip << ":" << h.port;
}

}  // namespace
}  // namespace tests::support
