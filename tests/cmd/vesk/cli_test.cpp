// The tool end to end in mock mode (no agent needed) and its output failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <regex>

#include "tests/cmd/vesk/run_vesk.h"
#include "tests/testing/temp_dir.h"

namespace tests::cmd::vesk {
namespace {

// Each test gets a fresh temp dir and mock file. Hosts and services appear both as objects and as
// positional arrays in the objects' field order; the third host of "api" and the "empty" service
// use the array form.
class VeskCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(MockPath()) << R"([
      {"id": "1", "service_name": "api", "ctime": 0, "mtime": 0, "hosts": [
        {"ip": "10.0.0.1", "tag": [], "port": 80, "weight": 0},
        {"ip": "10.0.0.2", "tag": ["b"], "port": 81, "weight": 7},
        ["10.0.0.3", [], 82, 1]]},
      ["2", "empty", [], 0, 0]
    ])";
  }
  std::string MockPath() const { return dir_ + "/mock.json"; }
  // RunVesk removes any inherited mock variable first, so only tests that pass Mock() run in mock
  // mode.
  RunOptions Mock() const { return RunOptions{{"VANTREL_NAME_SERVICE_MOCK=" + MockPath()}}; }

  tests::testing::TempDir tmp_;
  // dir_ is declared after tmp_, so tmp_ is built first and its path exists when dir_ is set.
  const std::string dir_ = tmp_.path();
};

// Mock codes are the millisecond remainder times 2^32: never negative.
const std::regex kCodeLine(R"((\d+) (\S+) (\d+)\n)");

TEST_F(VeskCliTest, GetServicePrintsOneLine) {
  auto r = RunVesk({"-s", "api"}, Mock());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kCodeLine)) << r.out;
  // The low 32 bits of a mock code are zero.
  EXPECT_EQ(std::stoll(m[1]) % (1LL << 32), 0);
  EXPECT_EQ(m[2], "10.0.0.1");  // mock mode always answers with the first host
  EXPECT_EQ(m[3], "80");
}

TEST_F(VeskCliTest, GetAllServicePrintsEveryInstanceWithOneCode) {
  auto r = RunVesk({"--get_all_service", "api"}, Mock());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex three(R"((\d+) 10\.0\.0\.1 80\n(\d+) 10\.0\.0\.2 81\n(\d+) 10\.0\.0\.3 82\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, three)) << r.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[2], m[3]);

  // A service with no hosts prints nothing and exits 0 under -a, while -s on it fails, as the next
  // test shows.
  r = RunVesk({"-a", "empty"}, Mock());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// Lookup failures print on stdout, not stderr, and leave stderr empty.
TEST_F(VeskCliTest, LookupFailuresGoToStdoutWithStatusOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-s", "empty"}, {"-s", "nope"}, {"-a", "nope"}}) {
    auto r = RunVesk(args, Mock());
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "get name service error,get name service error\n") << args[1];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VeskCliTest, UsageErrorsGoToStderrWithStatusOne) {
  auto r = RunVesk({"-s", "api", "-a", "api"}, Mock());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: The argument '--get_service <service name>' cannot be used with")) << r.err;
  r = RunVesk({}, Mock());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("For more information try --help\n"));
}

// The help's usage line comes from the name the binary was started under, so a symlink named
// "lookup" shows "lookup", not the target's name.
TEST_F(VeskCliTest, HelpNamesTheFileItWasStartedAs) {
  const std::string link = dir_ + "/lookup";
  ASSERT_EQ(symlink(VESK_BINARY, link.c_str()), 0);
  RunOptions options;
  options.program = link;
  auto r = RunVesk({"--help"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("vesk 1.0\nvantrel name service check\n\nUSAGE:\n    lookup [OPTIONS]\n")) << r.out;
  r = RunVesk({"-V"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vesk 1.0\n");
}

TEST_F(VeskCliTest, UnwritableStdoutExits101) {
  // Writes to /dev/full fail, and writes to a pipe whose read end is closed fail too. Each of
  // these becomes the child's stdout in turn.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closed_pipe[2];
  ASSERT_EQ(pipe2(closed_pipe, O_CLOEXEC), 0);
  close(closed_pipe[0]);
  for (int fd : {full, closed_pipe[1]}) {
    // A success, a lookup failure and --help all print to stdout, so each must end with status 101
    // when that print fails.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-s", "api"}, {"-s", "nope"}, {"--help"}}) {
      RunOptions options = Mock();
      options.stdout_fd = fd;
      auto r = RunVesk(args, options);
      EXPECT_EQ(r.status, 101) << args[0] << " " << args.back();
      EXPECT_TRUE(r.err.starts_with("failed printing to stdout: ")) << r.err;
    }
  }
  close(full);
  close(closed_pipe[1]);
}

}  // namespace
}  // namespace tests::cmd::vesk
