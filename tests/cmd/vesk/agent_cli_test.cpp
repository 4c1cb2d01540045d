// The tool end to end against a fake agent on the agent's fixed socket path.
// The test process moves into a private mount namespace and mounts a tmpfs
// over /usr/local, so the host's /usr/local is never touched; the fake agent
// threads and the tool's processes all see the private one.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "tests/cmd/vesk/run_vesk.h"
#include "tests/testing/bytes.h"
#include "tools/vesk_agent/fake_agent.h"

namespace tests::cmd::vesk {
namespace {

namespace vp = ::vesk_sdk::protos::vant_packet;
using tests::testing::Bytes;
using tools::vesk_agent::FakeAgent;

constexpr const char* kSocketDir = "/usr/local/vantrel/vesk_client";
constexpr const char* kSocketPath = "/usr/local/vantrel/vesk_client/vesk_client.sock";

std::string skip_reason = "not set up";

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

class PrivateUsrLocal : public ::testing::Environment {
 public:
  void SetUp() override {
    struct stat st {};
    if (stat("/usr/local", &st) != 0) return Fail("no /usr/local");
    if (unshare(CLONE_NEWNS) != 0) return Fail("unshare");
    // Private first: otherwise the tmpfs would propagate to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("make / private");
    if (mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0) return Fail("mount tmpfs");
    if (mkdir("/usr/local/vantrel", 0755) != 0 || mkdir(kSocketDir, 0755) != 0) return Fail("mkdir");
    skip_reason.clear();
  }

 private:
  void Fail(const char* step) {
    skip_reason = std::string(step) + ": " + std::strerror(errno);
    std::fprintf(stderr,
                 "\n*** The vesk agent tests did NOT run: a private mount namespace is needed (%s).\n"
                 "*** Run them as root%s.\n\n",
                 skip_reason.c_str(), InCi() ? "; under CI they fail" : "");
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateUsrLocal);

vp::ServiceResponse Hosts(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> port_weights,
                          std::int32_t seq) {
  vp::ServiceResponse r;
  std::uint32_t n = 1;
  for (auto [port, weight] : port_weights)
    r.host.push_back({.address = 0x0A000000 + n++, .port = port, .weight = weight});
  r.seq = seq;
  return r;
}

class VeskAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI runs as root: there a namespace that cannot be made is a failure,
    // never a green run that tested nothing.
    if (!skip_reason.empty() && InCi()) FAIL() << "private mount namespace unavailable under CI: " << skip_reason;
    if (!skip_reason.empty()) GTEST_SKIP() << "private mount namespace unavailable: " << skip_reason;
    agent_ = std::make_unique<FakeAgent>(kSocketPath);
    ASSERT_TRUE(agent_->ok());
  }
  std::unique_ptr<FakeAgent> agent_;
};

TEST_F(VeskAgentTest, GetServicePrintsTheWeightedHost) {
  agent_->SetResponse(Hosts({{80, 0}, {81, 7}}, 100000));
  auto r = RunVesk({"-s", "api"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"((\d+) 10\.0\.0\.2 81\n)"))) << r.out;
  // seq 100000 keeps the code positive: (code >> 32) - seq is the millisecond remainder.
  const long long rem = (std::stoll(m[1]) >> 32) - 100000;
  EXPECT_GE(rem, 0);
  EXPECT_LE(rem, 9999);

  auto requests = agent_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header, Bytes({0xED, 0x01, 0x01, 0x00, 0x00, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x30}));
  EXPECT_EQ(requests[0].body, Bytes({0x08, 0x05, 0x10, 0x01, 0x1A, 0x08}) + "vesk.cli" + Bytes({0x3A, 0x03}) + "api");
}

TEST_F(VeskAgentTest, GetAllServicePrintsEveryInstanceInOrder) {
  agent_->SetResponse(Hosts({{7001, 1}, {7002, 0}, {7003, 5}}, 100000));
  auto r = RunVesk({"-a", "api"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m, std::regex(R"((\d+) 10\.0\.0\.1 7001\n(\d+) 10\.0\.0\.2 7002\n(\d+) 10\.0\.0\.3 7003\n)")))
      << r.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[1], m[3]);
}

TEST_F(VeskAgentTest, NegativeCodeExitsTwo) {
  // seq -20000 makes the 32-bit sum negative whatever the clock says.
  agent_->SetResponse(Hosts({{80, 1}}, -20000));
  for (const char* option : {"-s", "-a"}) {
    auto r = RunVesk({option, "api"});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(get name service error,code:-\d+\n)"))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VeskAgentTest, LookupFailuresExitOne) {
  vp::ServiceResponse refused;
  refused.error_code = 3;
  agent_->SetResponse(refused);
  auto r = RunVesk({"-a", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "get name service error,get name service error\n");

  agent_.reset();  // nobody listens
  r = RunVesk({"-s", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "get name service error,get name service error\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(VeskAgentTest, UsageErrorsMakeNoLookup) {
  agent_->SetResponse(Hosts({{80, 1}}, 0));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-s", "x", "-a", "y"}, {"-s"}, {"-s", "a", "-s", "b"}, {"api"}, {"--get_servic", "x"}, {}}) {
    auto r = RunVesk(args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  EXPECT_EQ(agent_->connections(), 0);
}

TEST_F(VeskAgentTest, EmptyNameIsLookedUp) {
  agent_->SetResponse(Hosts({{80, 1}}, 0));
  auto r = RunVesk({"-s", ""});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(agent_->requests().size(), 1u);
  EXPECT_TRUE(agent_->requests()[0].body.ends_with(Bytes({0x3A, 0x00})));
}

}  // namespace
}  // namespace tests::cmd::vesk
