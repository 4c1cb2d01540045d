#include "tools/hosts/ssh_hosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"

namespace tools::hosts {
namespace {

// Runs a line through the OpenSSH client as `user` on `host`; returns the output
// (empty on failure).
std::string Ssh(const SshHosts& hosts, const FakeHost& host, const std::string& user, const std::string& command) {
  std::string line =
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + hosts.KnownHostsFile() + " -i " +
      hosts.ClientKeyFile() + " -p " + std::to_string(host.port) + " " + user + "@" + host.ip + " '" + command +
      "' 2>&1";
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
    EXPECT_EQ(Ssh(hosts, h, "root",
                  "mkdir -p " + hosts.RemoteMerxDir() + " && echo " + h.hostname + " > " + marker +
                      " && echo v > /usr/local/vantrel/v && cat " + marker),
              h.hostname + "\n");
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

  EXPECT_EQ(Ssh(hosts, h, "merx", "sudo -n id -u"), "0\n");
  EXPECT_NE(Ssh(hosts, h, "merxnosudo", "sudo -n id -u").find("password is required"), std::string::npos);

  // The two dates are read one after the other, on a machine that may be
  // loaded: a few seconds either way still show the offset.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(h.SwitchDir() + "/date-offset", "1000\n", 0644));
  std::string skewed = Ssh(hosts, h, "root", "echo $(( $(date +%s) - $(date -u +%s) ))");
  int seconds = std::atoi(skewed.c_str());
  EXPECT_GE(seconds, 995) << skewed;
  EXPECT_LE(seconds, 1005) << skewed;
}

// Each user of a host logs in to an empty home directory of that host, not to
// the machine's own: nothing of the machine's accounts (a shell start-up file
// that prints or waits) reaches a command on a test host.
TEST(SshHostsTest, UsersHaveCleanHomesOfTheirOwn) {
  auto started = SshHosts::Start({.ips = {"127.0.0.2"}});
  ASSERT_TRUE(started) << started.error().Text();
  const SshHosts& hosts = **started;
  const FakeHost& h = hosts.Host(0);
  for (const std::string user : {"root", "merx", "merxnosudo"}) {
    SCOPED_TRACE(user);
    std::string seen = Ssh(hosts, h, user, "cd && pwd && stat -c %d:%i . && ls -A");
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    struct stat own {};
    ASSERT_EQ(::stat(pw->pw_dir, &own), 0) << pw->pw_dir;
    std::string machine_id = std::to_string(own.st_dev) + ":" + std::to_string(own.st_ino);
    EXPECT_EQ(seen.substr(0, seen.find('\n') + 1), std::string(pw->pw_dir) + "\n");
    EXPECT_EQ(seen.find(machine_id + "\n"), std::string::npos) << seen;
    // pwd and the device:inode line, and no entry at all.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
  }
}

TEST(SshHostsTest, StopEndsTheServers) {
  auto started = SshHosts::Start({.ips = {"127.0.0.3"}});
  ASSERT_TRUE(started) << started.error().Text();
  const FakeHost h = (*started)->Host(0);
  std::string dir = (*started)->Dir();
  started->reset();
  std::string line = "python3 -c 'import socket,sys; s=socket.socket(); sys.exit(s.connect_ex((\"" + h.ip + "\", " +
                     std::to_string(h.port) + ")) == 0)'";
  EXPECT_EQ(std::system(line.c_str()), 0) << "server still accepts on " << h.ip << ":" << h.port;
}

// The listener PIDs that `ssh_hosts.sh start` wrote to DIR/hosts.conf.
std::vector<pid_t> ListenerPids(const std::string& dir) {
  std::vector<pid_t> pids;
  auto conf = kit::fsx::ReadFile(dir + "/hosts.conf");
  if (!conf) return pids;
  std::istringstream lines(*conf);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("host=")) continue;
    std::istringstream words(line.substr(5));
    std::string ip, port, name, hostdir;
    pid_t pid = 0;
    words >> ip >> port >> name >> hostdir >> pid;
    pids.push_back(pid);
  }
  return pids;
}

// Whether `pid` is still the sshd serving from `dir`.
bool ServesFrom(pid_t pid, const std::string& dir) {
  auto cmdline = kit::fsx::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline && cmdline->find(dir) != std::string::npos;
}

// The servers stop once their owner is gone, however it went: the terminal's
// Ctrl-C reaching the owner's whole process group (the watcher included, if
// it were there), or an owner that ended without being reaped yet.
TEST(SshHostsTest, TheWatcherStopsTheServersWhenTheOwnerIsGone) {
  enum class End { kCtrlCToTheGroup, kZombie };
  for (End end : {End::kCtrlCToTheGroup, End::kZombie}) {
    SCOPED_TRACE(end == End::kCtrlCToTheGroup ? "Ctrl-C to the owner's group" : "owner ended, not reaped");
    tests::testing::TempDir dir;
    // The owner: a shell in a session of its own that starts the hosts with
    // itself as owner, says so, and then waits as the sleep it becomes.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string line = "'" + std::string(MERIX_SSH_HOSTS_SCRIPT) + "' start '" + dir.path() +
                             "' --owner $$ 127.0.0.2 >/dev/null && echo started && exec sleep 600";
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      ::setsid();
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "started\n");
    const std::vector<pid_t> servers = ListenerPids(dir.path());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_TRUE(ServesFrom(servers[0], dir.path()));

    if (end == End::kCtrlCToTheGroup) {
      ASSERT_EQ(::kill(-owner, SIGINT), 0);
      ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    } else {
      ASSERT_EQ(::kill(owner, SIGKILL), 0);
    }
    EXPECT_TRUE(
        tests::testing::WaitUntil([&] { return !ServesFrom(servers[0], dir.path()); }, std::chrono::seconds(30)))
        << "the test host still runs after its owner is gone";
    if (end == End::kZombie) ::waitpid(owner, nullptr, 0);
    ::kill(servers[0], SIGTERM);  // when the check failed
  }
}

}  // namespace
}  // namespace tools::hosts
