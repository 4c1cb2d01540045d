// The demo driver (merix_road) as a user runs it, and the readiness of the
// merixd it starts: a taken port stops the demo with one line; merixd counts
// as ready only when the driver's own child listens; Ctrl-C with the output
// going into a pipe whose reader is gone still stops everything the demo
// started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "tests/testing/processes.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"
#include "tools/common/child_process.h"
#include "tools/common/loopback.h"
#include "tools/common/merixd_process.h"
#include "tools/road/environment.h"

namespace tools::road {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::testing::ProcessesMentioning;
using tools::common::ChildProcess;
using tools::common::LoopbackSocket;
using tools::common::MerixdProcess;
using tools::common::UnusedLoopbackPort;

// A child process started in a session of its own (as a terminal's
// foreground job is a process group of its own), killed and reaped with this
// object.
class Child {
 public:
  // Runs `argv` with `env` added; standard output into `out_fd` (-1: /dev/null),
  // standard error into `err_file`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
        const std::string& err_file) {
    kit::fsx::UniqueFd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto started = ChildProcess::Start({.argv = argv,
                                        .env = env,
                                        .stdin_fd = ChildProcess::kDevNull,
                                        .stdout_fd = out_fd >= 0 ? out_fd : ChildProcess::kDevNull,
                                        .stderr_fd = err.valid() ? err.get() : ChildProcess::kDevNull,
                                        .own_session = true});
    if (!started) std::abort();
    child_ = std::move(*started);
  }
  pid_t pid() const { return child_->Pid(); }

  // The exit status (128 + signal) once it ended within `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) {
    auto status = child_->WaitFor(limit);
    if (!status) return std::nullopt;
    return tools::common::ExitCode(*status);
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

std::string Read(const std::string& path) {
  auto text = kit::fsx::ReadFile(path);
  return text ? *text : "";
}

TEST(DemoTest, ATakenPortStopsTheDemoWithOneLineNamingItAndAnother) {
  const LoopbackSocket stale = LoopbackSocket::Listen().value();
  tests::testing::TempDir dir;
  Child demo({MERIX_ROAD_BINARY, "--root", dir.File("run"), "--port", std::to_string(stale.Port())}, {}, -1,
             dir.File("stderr"));
  auto status = demo.Wait(120s);
  const std::string err = Read(dir.File("stderr"));
  EXPECT_EQ(status, std::optional<int>(1)) << err;
  const std::string port = "127.0.0.1:" + std::to_string(stale.Port());
  EXPECT_EQ(err.rfind("merix_road: " + port + " is already in use", 0), 0u) << err;
  // What it suggests works as pasted in the source tree.
  EXPECT_TRUE(std::regex_search(err, std::regex("; choose another port: PORT=[0-9]+ ./dev.sh run\n$"))) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Nothing was started: no install root was touched.
  EXPECT_FALSE(fs::exists(dir.File("run")));
}

TEST(DemoTest, CheckPortOnlyChecksThePort) {
  const LoopbackSocket stale = LoopbackSocket::Listen().value();
  tests::testing::TempDir dir;
  Child taken({MERIX_ROAD_BINARY, "--check-port", "--port", std::to_string(stale.Port())}, {}, -1, dir.File("taken"));
  EXPECT_EQ(taken.Wait(120s), std::optional<int>(1));
  EXPECT_EQ(
      Read(dir.File("taken")).rfind("merix_road: 127.0.0.1:" + std::to_string(stale.Port()) + " is already in use", 0),
      0u)
      << Read(dir.File("taken"));
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port) << port.error().Text();
  Child free({MERIX_ROAD_BINARY, "--check-port", "--port", std::to_string(*port)}, {}, -1, dir.File("free"));
  EXPECT_EQ(free.Wait(120s), std::optional<int>(0)) << Read(dir.File("free"));
  EXPECT_EQ(Read(dir.File("free")), "");
}

// `./dev.sh run` while another demo runs: nothing of that demo's install root
// may go. dev.sh runs from a copy of the tree with a cmake that does nothing,
// the real driver for the port check, and in place of the demo itself a
// script that notes how it was started.
class DevShRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("MERIX_SOURCE_DIR");
    fs::create_directories(dir_.File("tree"));
    fs::copy_file(std::string(source ? source : ".") + "/dev.sh", dir_.File("tree/dev.sh"));
    fs::permissions(dir_.File("tree/dev.sh"), fs::perms::owner_all);
    Executable("bin/cmake", "#!/bin/sh\nexit 0\n");
    Executable("tree/build/cmd/merixd/merixd", "#!/bin/sh\nexit 0\n");
    Executable("tree/build/tools/road/demo/merix_road",
               std::string("#!/bin/sh\n") + "case \" $* \" in *\" --check-port \"*) exec " + MERIX_ROAD_BINARY +
                   " \"$@\";; esac\n" + "echo \"$*\" > " + dir_.File("demo-started") + "\n");
  }

  void Executable(const std::string& relative, const std::string& text) {
    dir_.Write(relative, text);
    fs::permissions(dir_.File(relative), fs::perms::owner_all);
  }

  // An install root in use: a file in it.
  void RootInUse(const std::string& root) { dir_.Write("tree/" + root + "/bin/in-use", "x"); }
  bool Intact(const std::string& root) const { return fs::exists(dir_.File("tree/" + root + "/bin/in-use")); }

  // PORT=port ./dev.sh run: its exit status and standard error.
  std::pair<std::optional<int>, std::string> Run(int port) {
    const char* path = std::getenv("PATH");
    Child run({dir_.File("tree/dev.sh"), "run"},
              {"PORT=" + std::to_string(port), "PATH=" + dir_.File("bin") + ":" + (path ? path : "/usr/bin:/bin")}, -1,
              dir_.File("stderr"));
    auto status = run.Wait(120s);
    return {status, Read(dir_.File("stderr"))};
  }

  tests::testing::TempDir dir_;
};

TEST_F(DevShRunTest, ASecondRunOnATakenPortTouchesNoRoot) {
  const LoopbackSocket demo = LoopbackSocket::Listen().value();
  const std::string own = "run-" + std::to_string(demo.Port());
  for (const std::string& root : {std::string("run"), own}) RootInUse(root);
  auto [status, err] = Run(demo.Port());
  EXPECT_EQ(status, std::optional<int>(1)) << err;
  EXPECT_NE(err.find("merix_road: 127.0.0.1:" + std::to_string(demo.Port()) + " is already in use"), std::string::npos)
      << err;
  EXPECT_TRUE(Intact("run"));
  EXPECT_TRUE(Intact(own));
  EXPECT_FALSE(fs::exists(dir_.File("demo-started")));
}

TEST_F(DevShRunTest, TheAdvisedOtherPortGetsARootOfItsOwn) {
  const LoopbackSocket first = LoopbackSocket::Listen().value();
  const std::string firstRoot = "run-" + std::to_string(first.Port());
  for (const std::string& root : {std::string("run"), firstRoot}) RootInUse(root);
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port) << port.error().Text();
  auto [status, err] = Run(*port);
  EXPECT_EQ(status, std::optional<int>(0)) << err;
  EXPECT_TRUE(Intact("run"));
  EXPECT_TRUE(Intact(firstRoot));
  EXPECT_EQ(Read(dir_.File("demo-started")),
            "--root " + dir_.File("tree/run-" + std::to_string(*port)) + " --port " + std::to_string(*port) + "\n");
}

// A demo still starting does not listen yet; its lock on the root tells.
TEST_F(DevShRunTest, ARootLockedByARunningDemoIsLeftAlone) {
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port) << port.error().Text();
  const std::string root = "run-" + std::to_string(*port);
  for (const std::string& r : {std::string("run"), root}) RootInUse(r);
  kit::fsx::UniqueFd lock(::open(dir_.File("tree/" + root + ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto [status, err] = Run(*port);
  EXPECT_EQ(status, std::optional<int>(1)) << err;
  EXPECT_NE(err.find("dev.sh: another ./dev.sh run uses " + root + "/"), std::string::npos) << err;
  EXPECT_TRUE(Intact("run"));
  EXPECT_TRUE(Intact(root));
  EXPECT_FALSE(fs::exists(dir_.File("demo-started")));
}

// Two ./dev.sh that build in one tree (a demo and a test run started
// together): the second waits until the first's build has ended, so that two
// ninjas never work in one build/ at once.
TEST_F(DevShRunTest, ASecondBuildInTheSameTreeWaitsForTheFirst) {
  const std::string log = dir_.File("builds");
  const std::string release = dir_.File("release");
  Executable("bin/cmake", "#!/bin/sh\ncase \" $* \" in *\" --build \"*)\n  echo \"begin $$\" >> " + log +
                              "\n  while [ ! -e " + release + " ]; do sleep 0.05; done\n  echo \"end $$\" >> " + log +
                              "\nesac\nexit 0\n");
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"PATH=" + dir_.File("bin") + ":" + (path ? path : "/usr/bin:/bin")};
  Child first({dir_.File("tree/dev.sh"), "build"}, env, -1, dir_.File("first.err"));
  ASSERT_TRUE(tests::testing::WaitUntil([&] { return Read(log).starts_with("begin "); }, 120s)) << Read(log);
  Child second({dir_.File("tree/dev.sh"), "build"}, env, -1, dir_.File("second.err"));
  ASSERT_TRUE(tests::testing::WaitUntil(
      [&] {
        return Read(dir_.File("second.err")).find("dev.sh: another ./dev.sh is building in build/") !=
               std::string::npos;
      },
      120s))
      << Read(dir_.File("second.err"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Read(log).find("begin", 1), std::string::npos) << "two builds at once:\n" << Read(log);
  dir_.Write("release", "");
  EXPECT_EQ(first.Wait(120s), std::optional<int>(0)) << Read(dir_.File("first.err"));
  EXPECT_EQ(second.Wait(120s), std::optional<int>(0)) << Read(dir_.File("second.err"));
  EXPECT_TRUE(std::regex_match(Read(log), std::regex("begin (\\d+)\nend \\1\nbegin (\\d+)\nend \\2\n"))) << Read(log);
}

// A fake merixd in an install root: bin/merixd running `script` (Python).
std::string FakeRoot(const tests::testing::TempDir& dir, const std::string& script) {
  dir.Write("root/bin/merixd", "#!/usr/bin/python3\n" + script);
  fs::permissions(dir.File("root/bin/merixd"), fs::perms::owner_all);
  return dir.File("root");
}

TEST(MerixdProcessTest, ReadyOnlyWhenItsOwnChildListens) {
  const std::string listen_and_wait =
      "import socket, sys, time\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1] if len(sys.argv) > 1 else open('port').read()))); s.listen()\n"
      "time.sleep(600)\n";
  struct Case {
    std::string name;
    std::string script;
    bool stale_listener;  // another process listens on the port meanwhile
    std::string failure;  // "" when Start must succeed
  } cases[] = {
      {"listens", listen_and_wait, false, ""},
      {"ends while another listens", "import sys, time\ntime.sleep(1)\nsys.exit('listen: Address already in use')\n",
       true, "merixd ended during start-up (exit status 1)"},
      {"silent while another listens", "import time\ntime.sleep(600)\n", true, "merixd did not listen on 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::testing::TempDir dir;
    std::optional<LoopbackSocket> stale;
    int port = 0;
    if (c.stale_listener) {
      stale.emplace(LoopbackSocket::Listen().value());
      port = stale->Port();
    } else {
      auto free = UnusedLoopbackPort();
      ASSERT_TRUE(free) << free.error().Text();
      port = *free;
    }
    const std::string root = FakeRoot(dir, c.script);
    dir.Write("root/port", std::to_string(port));
    MerixdProcess::Options options;
    options.root = root;
    options.port = port;
    options.ready_timeout_seconds = 3;
    auto p = MerixdProcess::Start(options);
    if (c.failure.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_TRUE((*p)->Running());
    } else {
      ASSERT_FALSE(p) << "taken for ready although the child does not listen";
      EXPECT_NE(p.error().Text().find(c.failure), std::string::npos) << p.error().Text();
    }
  }
}

// The output of `./dev.sh run | tee run.log` after Ctrl-C: tee ends first, so
// the driver's next line goes into a pipe without reader. The driver must not
// die of it before its clean-up, and the hosts' watcher must not die of the
// Ctrl-C: no test host (sshd), repository or merixd of the demo remains.
TEST(DemoTest, CtrlCWithTheOutputInABrokenPipeStillStopsEverything) {
  if (::geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "the demo's test hosts need root (namespaces)";
    GTEST_SKIP() << "NOT RUN: the demo's test hosts need root (namespaces)";
  }
  tests::testing::TempDir dir;
  const std::string root = dir.File("run");
  ASSERT_TRUE(InstallInto(root));
  fs::create_directories(dir.File("tmp"));
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port) << port.error().Text();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  kit::fsx::UniqueFd reader(fds[0]), writer(fds[1]);
  std::optional<Child> demo;
  demo.emplace(std::vector<std::string>{MERIX_ROAD_BINARY, "--root", root, "--port", std::to_string(*port)},
               std::vector<std::string>{"TMPDIR=" + dir.File("tmp")}, writer.get(), dir.File("stderr"));
  writer.Reset();

  // Read until the installation starts (everything is up by then).
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (seen.find("online installation through") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("online installation through"), std::string::npos) << seen << "\n" << Read(dir.File("stderr"));
  ASSERT_FALSE(ProcessesMentioning(dir.File("tmp") + "/merx-hosts-").empty()) << "the test hosts did not start";

  // The reader goes first, then the terminal's Ctrl-C reaches the whole job.
  reader.Reset();
  ASSERT_EQ(::kill(-demo->pid(), SIGINT), 0);
  auto status = demo->Wait(120s);
  EXPECT_EQ(status, std::optional<int>(0)) << "128 + 13 is SIGPIPE\n" << Read(dir.File("stderr"));

  // Everything started by the demo mentions its temporary directory.
  EXPECT_TRUE(tests::testing::WaitUntil([&] { return ProcessesMentioning(dir.path()).empty(); }, 30s))
      << ProcessesMentioning(dir.path()).size() << " processes of the demo remain";
  demo.reset();
}

}  // namespace
}  // namespace tools::road
