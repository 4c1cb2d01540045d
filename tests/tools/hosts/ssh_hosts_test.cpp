#include "tools/hosts/ssh_hosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/processes.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"
#include "tools/common/child_process.h"

namespace tools::hosts {
namespace {

namespace fs = std::filesystem;
using tests::testing::ProcessesMentioning;
using tools::common::ChildProcess;

const std::vector<std::string> kTestUsers = {"merx", "merxnosudo"};

std::string skip_reason = "not set up";

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// The whole test program runs in a private mount namespace in which the
// machine has no user merx or merxnosudo and no sudo rule of its own: its
// account files are copies without those users, and /etc/sudoers.d is empty.
// The hosts must bring everything they need; accounts that an earlier run left
// on the machine must not make these tests pass.
class MachineWithoutTestUsers : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return Fail("not root");
    if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare");
    // Private first: otherwise the mounts below would reach the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("make / private");
    std::string tmpl = (fs::temp_directory_path() / "merx-machine-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp");
    copies_ = tmpl;
    for (const char* file :
         {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/subuid", "/etc/subgid"}) {
      if (!fs::exists(file)) continue;
      if (!BindCopyWithoutTestUsers(file)) return Fail(file);
    }
    if (fs::exists("/etc/sudoers.d")) {
      const std::string empty = copies_ + "/sudoers.d";
      if (::mkdir(empty.c_str(), 0755) != 0 || !Bind(empty, "/etc/sudoers.d")) return Fail("/etc/sudoers.d");
    }
    skip_reason.clear();
  }

  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    if (!copies_.empty()) fs::remove_all(copies_, ec);
  }

 private:
  bool Bind(const std::string& from, const std::string& onto) {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted_.push_back(onto);
    return true;
  }

  // A copy of `file` (same owner and mode) without the lines of the test
  // users, bound over it.
  bool BindCopyWithoutTestUsers(const std::string& file) {
    auto text = kit::fsx::ReadFile(file);
    struct stat st {};
    if (!text || ::stat(file.c_str(), &st) != 0) return false;
    std::istringstream lines(*text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(':'));
      if (std::find(kTestUsers.begin(), kTestUsers.end(), name) == kTestUsers.end()) kept += line + "\n";
    }
    const std::string copy = copies_ + "/" + fs::path(file).filename().string();
    if (!kit::fsx::WriteFileAtomic(copy, kept, st.st_mode & 07777)) return false;
    if (::chown(copy.c_str(), st.st_uid, st.st_gid) != 0) return false;
    return Bind(copy, file);
  }

  void Fail(const std::string& step) {
    skip_reason = step + ": " + std::strerror(errno);
    std::fprintf(stderr,
                 "\n*** The test hosts' tests did NOT run: they need root and a private mount namespace (%s).\n"
                 "*** Run them as root%s.\n\n",
                 skip_reason.c_str(), InCi() ? "; under CI they fail" : "");
  }

  std::string copies_;
  std::vector<std::string> mounted_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MachineWithoutTestUsers);

class SshHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI runs as root: there a namespace that cannot be made is a failure,
    // never a green run that tested nothing.
    if (!skip_reason.empty() && InCi()) FAIL() << "private mount namespace unavailable under CI: " << skip_reason;
    if (!skip_reason.empty()) GTEST_SKIP() << "NOT RUN: private mount namespace unavailable: " << skip_reason;
  }
};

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

TEST_F(SshHostsTest, EachHostHasItsOwnNameAndPrivateDirectories) {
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

TEST_F(SshHostsTest, UsersAndClockSwitch) {
  auto started = SshHosts::Start({.ips = {"127.0.0.2"}});
  ASSERT_TRUE(started) << started.error().Text();
  const SshHosts& hosts = **started;
  const FakeHost& h = hosts.Host(0);

  // The users exist on the host only.
  for (const std::string& user : kTestUsers) EXPECT_EQ(::getpwnam(user.c_str()), nullptr) << user << " on the machine";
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
// that prints or waits) reaches a command on a test host. Root's is mounted
// over the machine's; the test users' lie in the host's directory.
TEST_F(SshHostsTest, UsersHaveCleanHomesOfTheirOwn) {
  auto started = SshHosts::Start({.ips = {"127.0.0.2"}});
  ASSERT_TRUE(started) << started.error().Text();
  const SshHosts& hosts = **started;
  const FakeHost& h = hosts.Host(0);
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  struct stat machine_root_home {};
  ASSERT_EQ(::stat(root_home.c_str(), &machine_root_home), 0) << root_home;
  const std::string machine_id =
      std::to_string(machine_root_home.st_dev) + ":" + std::to_string(machine_root_home.st_ino);
  for (const std::string user : {"root", "merx", "merxnosudo"}) {
    SCOPED_TRACE(user);
    const std::string home = user == "root" ? root_home : h.dir + "/home/" + user;
    // pwd and the device:inode line, and no entry at all.
    std::string seen = Ssh(hosts, h, user, "cd && pwd && stat -c %d:%i . && ls -A");
    EXPECT_EQ(seen.substr(0, seen.find('\n') + 1), home + "\n");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
    if (user == "root") {
      EXPECT_EQ(seen.find(machine_id + "\n"), std::string::npos) << seen;
    }
  }
}

TEST_F(SshHostsTest, StopEndsTheServers) {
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
TEST_F(SshHostsTest, TheWatcherStopsTheServersWhenTheOwnerIsGone) {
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
    auto owner = ChildProcess::Start(
        {.argv = {"bash", "-c", line}, .program = "/bin/bash", .stdout_fd = fds[1], .own_session = true});
    ::close(fds[1]);
    ASSERT_TRUE(owner) << owner.error().Text();
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "started\n");
    const std::vector<pid_t> servers = ListenerPids(dir.path());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_TRUE(ServesFrom(servers[0], dir.path()));

    if (end == End::kCtrlCToTheGroup) {
      ASSERT_EQ(::kill(-(*owner)->Pid(), SIGINT), 0);
      ASSERT_NE((*owner)->Wait(), -1);
    } else {
      ASSERT_EQ(::kill((*owner)->Pid(), SIGKILL), 0);
    }
    EXPECT_TRUE(
        tests::testing::WaitUntil([&] { return !ServesFrom(servers[0], dir.path()); }, std::chrono::seconds(30)))
        << "the test host still runs after its owner is gone";
    if (end == End::kZombie) (*owner)->Wait();
    ::kill(servers[0], SIGTERM);  // when the check failed
  }
}

// What the hosts could change on the machine: its account files, its sudo
// rules, the entries of the directories that the hosts mount over or in, and
// the remote parent: file or directory -> its text or its entry names.
std::map<std::string, std::string> MachineState(const std::string& remote_parent) {
  std::map<std::string, std::string> state;
  for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/subuid", "/etc/subgid"}) {
    state[file] = kit::fsx::ReadFile(file).value_or("(none)");
  }
  for (const char* dir : {"/etc", "/etc/sudoers.d", "/opt", "/usr/local", "/run", "/home"}) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string& listed = state[std::string(dir) + "/"];
    for (const auto& name : names) listed += name + "\n";
  }
  for (const auto& rule : fs::directory_iterator("/etc/sudoers.d")) {
    state[rule.path().string()] = kit::fsx::ReadFile(rule.path().string()).value_or("(unreadable)");
  }
  state[remote_parent] = fs::exists(remote_parent) ? "exists" : "missing";
  return state;
}

// Everything the hosts have lives in their directory and namespaces: once
// they are stopped the machine is as it was, after root, merx (with sudo)
// and merxnosudo worked on them, and with a remote parent that the machine
// does not have.
TEST_F(SshHostsTest, TheMachineIsAsItWasOnceTheHostsAreStopped) {
  const std::string parent = "/opt/merx-hosts-test-" + std::to_string(::getpid());
  ASSERT_FALSE(fs::exists(parent));
  const auto before = MachineState(parent);
  {
    auto started = SshHosts::Start({.ips = {"127.0.0.2", "127.0.0.3"}, .remote_parent = parent});
    ASSERT_TRUE(started) << started.error().Text();
    const SshHosts& hosts = **started;
    for (const FakeHost& h : hosts.Hosts()) {
      SCOPED_TRACE(h.ip);
      EXPECT_EQ(Ssh(hosts, h, "root",
                    "mkdir -p " + hosts.RemoteMerxDir() + " && touch " + hosts.RemoteMerxDir() +
                        "/f /usr/local/vantrel/f /etc/merx-test/f && echo done"),
                "done\n");
      EXPECT_EQ(Ssh(hosts, h, "merx", "sudo -n touch /etc/merx-test/g && echo done"), "done\n");
      EXPECT_NE(Ssh(hosts, h, "merxnosudo", "sudo -n true").find("password is required"), std::string::npos);
      for (const char* file : {"/usr/local/vantrel/f", "/etc/merx-test/f", "/etc/merx-test/g"}) {
        EXPECT_TRUE(fs::exists(h.OnMachine(file))) << file;
      }
      EXPECT_TRUE(fs::exists(h.OnMachine(hosts.RemoteMerxDir() + "/f")));
    }
  }
  const auto after = MachineState(parent);
  for (const auto& [what, was] : before) {
    auto now = after.find(what);
    ASSERT_NE(now, after.end()) << what << " is gone";
    EXPECT_EQ(now->second, was) << what << " changed";
  }
  for (const auto& [what, is] : after) EXPECT_TRUE(before.contains(what)) << what << " is new";
}

// The hosts' directory that a start made or uses in `tmp` ("" while there is none).
std::string HostsDirIn(const std::string& tmp) {
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) return it->path().string();
  return "";
}

// A Ctrl-C reaching the owner's whole process group while the hosts start
// ends everything of theirs, whenever it comes: no server of the directory
// survives (not even one that was still starting) and the directory is gone.
// The owner is a shell (the script's own clean-up and its watcher) or a
// program using SshHosts (which stops and removes what a failed start left).
TEST_F(SshHostsTest, ACtrlCAtAnyMomentOfTheStartLeavesNothing) {
  auto exists = [](const std::string& path) { return fs::exists(path); };
  struct Moment {
    const char* name;
    std::function<bool(const std::string& dir)> reached;
  };
  const std::vector<Moment> moments = {
      {"the watcher runs", [&](const std::string& d) { return exists(d + "/watcher.pid"); }},
      {"the keys are being made", [&](const std::string& d) { return exists(d + "/host_key"); }},
      {"the first server was forked", [&](const std::string& d) { return exists(d + "/host1/sshd.log"); }},
      {"the first server listens",
       [&](const std::string& d) {
         return kit::fsx::ReadFile(d + "/host1/sshd.log").value_or("").find("Server listening") != std::string::npos;
       }},
      {"the second server was forked", [&](const std::string& d) { return exists(d + "/host2/sshd.log"); }},
      {"every server listens", [&](const std::string& d) { return exists(d + "/hosts.conf"); }},
  };
  for (const bool shell_owner : {true, false}) {
    for (const Moment& moment : moments) {
      SCOPED_TRACE(std::string(shell_owner ? "shell" : "program") + " owner, Ctrl-C when " + moment.name);
      tests::testing::TempDir tmp;
      const std::string line = "mkdir '" + tmp.File("hosts") + "' && '" + std::string(MERIX_SSH_HOSTS_SCRIPT) +
                               "' start '" + tmp.File("hosts") +
                               "' --owner $$ 127.0.0.2 127.0.0.3 >/dev/null 2>&1 && exec sleep 600";
      auto owner =
          shell_owner ? ChildProcess::Start({.argv = {"bash", "-c", line}, .program = "/bin/bash", .own_session = true})
                      : ChildProcess::Fork({.own_session = true}, [&]() -> int {
                          ::setenv("TMPDIR", tmp.path().c_str(), 1);
                          auto started = SshHosts::Start({.ips = {"127.0.0.2", "127.0.0.3"}});
                          if (started) ::pause();
                          ::_exit(started ? 0 : 1);  // as a killed owner: no clean-up of its own
                        });
      ASSERT_TRUE(owner) << owner.error().Text();
      const bool reached = tests::testing::WaitUntil(
          [&] {
            const std::string dir = HostsDirIn(tmp.path());
            return !dir.empty() && moment.reached(dir);
          },
          std::chrono::seconds(120));
      ASSERT_EQ(::kill(-(*owner)->Pid(), SIGINT), 0);
      ASSERT_NE((*owner)->Wait(), -1);
      EXPECT_TRUE(reached) << "the start never got there";
      EXPECT_TRUE(tests::testing::WaitUntil(
          [&] { return ProcessesMentioning(tmp.path()).empty() && HostsDirIn(tmp.path()).empty(); },
          std::chrono::seconds(60)))
          << ProcessesMentioning(tmp.path()).size()
          << " processes of the hosts remain; directory: " << HostsDirIn(tmp.path());
      for (pid_t pid : ProcessesMentioning(tmp.path())) ::kill(pid, SIGKILL);  // when the check failed
    }
  }
}

}  // namespace
}  // namespace tools::hosts
