/*
 * Tests the name service's agent lookup from end to end against a fake agent listening on a socket
 * in a temporary directory, and its mock mode, where an environment variable names a JSON file
 * that answers instead. Each test drives `NameService` through `get_service`, `get_all_service` or
 * `fetch_service`. It then checks the returned host or list, the bytes the fake agent received,
 * how many connections it counted, and the diagnostics captured through the sink installed in
 * `SetUp`. Cache tests move a fixture clock that the service reads through `Options::clock`, so
 * entry ages are exact and never depend on real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testing/bytes.h"
#include "tests/testing/temp_dir.h"
#include "tools/vesk_agent/fake_agent.h"
#include "vesk_sdk/common/diag.h"
#include "vesk_sdk/name_service/name_service.h"
#include "vesk_sdk/protos/vant_packet/wire.h"

namespace vesk_sdk::name_service {
namespace {

using protos::vant_packet::HostMessage;
using protos::vant_packet::ServiceResponse;
using ::testing::HasSubstr;
using tests::testing::Bytes;
using tools::vesk_agent::AgentReply;
using tools::vesk_agent::FakeAgent;

ServiceResponse TwoHosts(std::int32_t seq = 0) {
  ServiceResponse r;
  r.host.push_back(HostMessage{.address = 0x0A000001, .port = 80, .weight = 0});
  r.host.push_back(HostMessage{.address = 0x0A000002, .port = 81, .weight = 7});
  r.seq = seq;
  return r;
}

// A lookup against a fake agent in a private directory, with a clock the test moves.
class LookupTest : public ::testing::Test {
 protected:
  // The mock variable is cleared before the service is built so that a value left in the
  // environment cannot divert lookups away from the fake agent. The agent must be listening before
  // its socket path goes into `Options`.
  void SetUp() override {
    unsetenv(kMockEnv);
    agent_ = std::make_unique<FakeAgent>(dir_ + "/agent.sock");
    ASSERT_TRUE(agent_->ok());
    // Every diagnostic is stored as "target|message" under the mutex, so tests can compare whole
    // lists of diagnostics.
    common::SetDiagSink([this](std::string_view target, std::string_view msg) {
      std::lock_guard lock(diag_mutex_);
      diags_.push_back(std::string(target) + "|" + std::string(msg));
    });
    Options options;
    options.agent.socket_path = agent_->path();
    // Short enough for the no-reply case, long enough for a loaded machine.
    options.agent.io_timeout = std::chrono::milliseconds(1000);
    // The service reads the clock only through this lambda, so `AdvanceSeconds` and direct writes
    // to `now_ms_` decide how old a cached entry looks.
    options.clock = [this] { return now_ms_.load(); };
    service_ = std::make_unique<NameService>(options);
  }
  // The sink is cleared first because its lambda captures `this`; this way no diagnostic logged
  // after the test can reach a destroyed fixture.
  void TearDown() override {
    common::SetDiagSink(nullptr);
    unsetenv(kMockEnv);
    agent_.reset();
  }
  std::vector<std::string> diags() {
    std::lock_guard lock(diag_mutex_);
    return diags_;
  }
  void AdvanceSeconds(int s) { now_ms_ += s * 1000; }

  // `tmp_` must be declared before `dir_`, because members are initialised in declaration order
  // and `dir_` copies `tmp_.path()`.
  tests::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<NameService> service_;
  // The clock starts at a fixed millisecond value, so the expected result codes below are
  // constant.
  std::atomic<std::int64_t> now_ms_{1'700'000'001'234};
  std::mutex diag_mutex_;
  std::vector<std::string> diags_;
};

TEST_F(LookupTest, SendsTheExactRequestAndPicksByWeight) {
  agent_->SetResponse(TwoHosts());
  auto host = service_->get_service("vesk.cli", "api");
  ASSERT_TRUE(host) << host.error().Text();
  // A host with weight 0 is never picked while another host has weight, so the 7 of the second
  // host decides this pick.
  EXPECT_EQ(host->ip, "10.0.0.2");  // the only host with weight
  EXPECT_EQ(host->port, 81u);
  // The expected code for the starting clock with a seq of 0 is 1234 shifted into the upper 32
  // bits. The mock-mode test expects the same value, so the code does not depend on which source
  // answered.
  EXPECT_EQ(host->code, std::int64_t{1234} << 32);

  auto requests = agent_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole 16-byte header is compared byte for byte, so any change to the request framing fails
  // here.
  EXPECT_EQ(requests[0].header, Bytes({0xED, 0x01, 0x01, 0x00, 0x00, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x30}));
  EXPECT_EQ(requests[0].body, Bytes({0x08, 0x05, 0x10, 0x01, 0x1A, 0x08}) + "vesk.cli" + Bytes({0x3A, 0x03}) + "api");

  // An empty name is still sent.
  service_->get_service("vesk.cli", "");
  // A second connection shows that the empty name went out to the agent and was not rejected on
  // the client side.
  ASSERT_EQ(agent_->requests().size(), 2u);
  EXPECT_TRUE(agent_->requests()[1].body.ends_with(Bytes({0x3A, 0x00})));
}

TEST_F(LookupTest, ReplyWrittenByteByByte) {
  // Writing the reply one byte at a time makes the reader assemble header and body across many
  // short reads. The seq of -5 is negative, which checks that a negative seq still reaches the
  // code.
  agent_->SetReply({FakeAgent::ResponsePacket(TwoHosts(-5)), /*byte_by_byte=*/true});
  auto list = service_->get_all_service("c", "api");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->hosts.size(), 2u);
  EXPECT_EQ(list->hosts[0].ip, "10.0.0.1");
  EXPECT_EQ(list->hosts[1].port, 81u);
  EXPECT_EQ(list->code, ResultCode(now_ms_, -5));
}

TEST_F(LookupTest, FetchFailuresAndTheirTexts) {
  // Each broken packet below starts from one good packet and changes one field. Byte 0 is the
  // flag, byte 1 is read as the header length, and the four bytes from byte 5 are the packet
  // length. Setting all four length bytes to 0xFF gives 4294967295.
  ServiceResponse error_reply;
  error_reply.error_code = 3;
  ServiceResponse zero_code = TwoHosts();
  zero_code.error_code = 0;
  std::string good = FakeAgent::ResponsePacket(TwoHosts());
  std::string bad_flag = good;
  bad_flag[0] = 0x00;
  std::string short_length = good;
  short_length[5] = 15;
  std::string long_header = good;
  long_header[1] = 14;
  std::string huge = good;
  huge[5] = huge[6] = huge[7] = huge[8] = static_cast<char>(0xFF);

  struct Case {
    const char* what;
    AgentReply reply;
    std::string error;  // empty: the fetch succeeds
  };
  // A reply is too short at 15 bytes, below the 16-byte header. Cutting at 9 bytes ends the stream
  // inside the header, while dropping the last byte ends it inside the body.
  const Case cases[] = {
      {"error code", {FakeAgent::ResponsePacket(error_reply)}, "3"},
      {"error code 0 is success", {FakeAgent::ResponsePacket(zero_code)}, ""},
      {"no hosts", {FakeAgent::ResponsePacket(ServiceResponse{})}, "get host list length error,len=0"},
      {"bad flag", {bad_flag}, "header flag error"},
      {"length below 16", {short_length}, "packet length error,len=15"},
      {"long header cannot be read", {long_header}, "header length error"},
      {"absurd length", {huge}, "packet length too large,len=4294967295"},
      {"end in the header", {good.substr(0, 9)}, "unexpected end of stream"},
      {"end in the body", {good.substr(0, good.size() - 1)}, "unexpected end of stream"},
      {"undecodable body", {FakeAgent::Packet(Bytes({0x0A, 0x01, 0x00}))}, "decode ServiceResponse"},
      {"no reply at all", {"", false, /*hold_open=*/true}, "timed out"},
      // Each byte comes well within the time, the whole reply far too late.
      {"a byte now and then", {good, false, false, std::chrono::milliseconds(300)}, "timed out"},
  };
  // All cases share one service. A failing fetch is expected to store nothing, and a successful
  // one must not hide the failures that follow.
  for (const auto& c : cases) {
    agent_->SetReply(c.reply);
    auto entry = service_->fetch_service("c", "api");
    if (c.error.empty()) {
      EXPECT_TRUE(entry) << c.what << ": " << entry.error().Text();
      continue;
    }
    ASSERT_FALSE(entry) << c.what;
    EXPECT_THAT(entry.error().Text(), HasSubstr(c.error)) << c.what;
  }
}

// The flag byte is set to 0x01 here instead of 0x00 in the table above, so a different wrong flag
// must also be refused.
TEST_F(LookupTest, ReadAndDecodeFailuresAreReportedAsDiagnostics) {
  std::string bad_flag = FakeAgent::ResponsePacket(TwoHosts());
  bad_flag[0] = 0x01;
  agent_->SetReply({bad_flag});
  // Callers see only the fixed `kGetNameServiceError` text, while the cause goes to the
  // diagnostics.
  EXPECT_EQ(service_->get_service("c", "api").error().Text(), kGetNameServiceError);
  EXPECT_EQ(service_->get_all_service("c", "api").error().Text(), kGetNameServiceError);
  // Each call logs two lines: the read error, then a line that differs by call. `get_service` adds
  // "get error," and `get_all_service` adds "get name service from remote error:".
  EXPECT_EQ(diags(), (std::vector<std::string>{
                         "vesk_sdk::name_service|errorheader flag error",
                         "vesk_sdk::name_service|get error,header flag error",
                         "vesk_sdk::name_service|errorheader flag error",
                         "vesk_sdk::name_service|get name service from remote error:header flag error",
                     }));
}

TEST_F(LookupTest, NoAgentListening) {
  // Destroying the fake agent removes the listener, so the connect step itself fails. Exactly one
  // diagnostic, naming the connect, is expected.
  agent_.reset();
  auto host = service_->get_service("vesk.cli", "api");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(), kGetNameServiceError);
  ASSERT_EQ(diags().size(), 1u);
  EXPECT_THAT(diags()[0], HasSubstr("get error,connect: "));
}

TEST_F(LookupTest, CacheFreshnessAndFallBack) {
  // The first fetch fills the cache. Its seq of 100000 is checked again after the entry has been
  // served from the cache.
  agent_->SetResponse(TwoHosts(100000));
  ASSERT_TRUE(service_->get_service("c", "api"));
  ASSERT_EQ(agent_->connections(), 1);

  AdvanceSeconds(5);  // still fresh: no connection
  auto host = service_->get_service("c", "api");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->code, ResultCode(now_ms_, 100000));
  ASSERT_TRUE(service_->get_all_service("c", "api"));
  EXPECT_EQ(agent_->connections(), 1);

  // Five seconds is still fresh but six is not, so the freshness limit lies between the two.
  AdvanceSeconds(1);  // six seconds old: fetched again
  ServiceResponse moved;
  moved.host.push_back(HostMessage{.address = 0x0A0000FF, .port = 99, .weight = 1});
  agent_->SetResponse(moved);
  host = service_->get_service("c", "api");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->port, 99u);  // the new answer replaced the cached one
  EXPECT_EQ(agent_->connections(), 2);

  // A failing refetch (stale entry) serves the old entry, whatever its age.
  AdvanceSeconds(60);
  // An empty host list fails the fetch with "get host list length error,len=0". Both calls still
  // try the agent, which brings the count from 2 to 4, and both fall back to the stale entry.
  agent_->SetResponse(ServiceResponse{});
  host = service_->get_service("c", "api");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->port, 99u);
  auto list = service_->get_all_service("c", "api");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->hosts.size(), 1u);
  EXPECT_EQ(agent_->connections(), 4);

  // Failed fetches left the cache as it was; a clock that went back keeps it fresh.
  now_ms_ -= 3600 * 1000;
  host = service_->get_service("c", "api");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->port, 99u);
  // Lookup by "API" does not match the cached "api" entry. It goes to the agent, whose reply is
  // still empty, so it fails.
  EXPECT_EQ(agent_->connections(), 4);
  // Names are cached exactly.
  EXPECT_FALSE(service_->get_service("c", "API"));
}

// This service gets its own clock. The first read returns the base time and every later read
// returns six seconds more, so an entry is stale the moment it is re-read.
TEST_F(LookupTest, FreshFetchListedAfterAClockJumpFails) {
  agent_->SetResponse(TwoHosts());
  // The clock moves six seconds between building the entry and listing it.
  int reads = 0;
  Options options;
  options.agent.socket_path = agent_->path();
  options.clock = [&] { return std::int64_t{1'700'000'000'000} + (reads++ > 0 ? 6000 : 0); };
  NameService jumpy(options);
  auto list = jumpy.get_all_service("c", "api");
  ASSERT_FALSE(list);
  // `get_all_service` re-tests the age of the entry it has just built and refuses it with
  // `kGetClientFromServiceError`.
  EXPECT_EQ(list.error().Text(), kGetClientFromServiceError);
  // `reads` is reset so the second service's first clock read again returns the base time.
  reads = 0;
  EXPECT_TRUE(NameService(options).get_service("c", "api"));  // a single pick does not re-test the age
}

class MockModeTest : public LookupTest {
 protected:
  std::string MockPath() const { return dir_ + "/mock.json"; }
  // The file is written in binary mode so the content reaches the file byte for byte, with no
  // newline translation.
  void WriteMock(const std::string& content) const { std::ofstream(MockPath(), std::ios::binary) << content; }
};

TEST_F(MockModeTest, FileAnswersAndCacheStaysEmpty) {
  // The file mixes an object record and a five-element array record, and hosts in object and
  // four-element array form. The "empty" service has no hosts.
  WriteMock(R"([{"id":"1","service_name":"api","hosts":[{"ip":"10.1.1.1","tag":[],"port":80,"weight":0},
               ["10.1.1.2",[],81,50]],"ctime":0,"mtime":0},
               ["2","empty",[],0,0]])");
  setenv(kMockEnv, MockPath().c_str(), 1);
  auto host = service_->get_service("c", "api");
  ASSERT_TRUE(host) << host.error().Text();
  // In mock mode the first host answers even though its weight is 0 and the second host's weight
  // is 50.
  EXPECT_EQ(host->ip, "10.1.1.1");  // weights do not count in mock mode
  EXPECT_EQ(host->code, std::int64_t{1234} << 32);
  auto list = service_->get_all_service("c", "api");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->hosts.size(), 2u);

  list = service_->get_all_service("c", "empty");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->hosts.empty());
  // A service with no hosts gives an empty list from `get_all_service`, but `get_service` has
  // nothing to pick and fails. An absent name fails the same way.
  EXPECT_EQ(service_->get_service("c", "empty").error().Text(), kGetNameServiceError);
  EXPECT_EQ(service_->get_service("c", "other").error().Text(), kGetNameServiceError);
  // No connection means that in mock mode, a name missing from the file does not fall back to the
  // agent.
  EXPECT_EQ(agent_->connections(), 0);

  // The variable is read at every fetch, and nothing from the file was cached.
  unsetenv(kMockEnv);
  agent_->SetResponse(TwoHosts());
  host = service_->get_service("c", "api");
  ASSERT_TRUE(host);
  // The weighted agent pick answers here, showing that nothing from the mock file was cached for
  // "api".
  EXPECT_EQ(host->ip, "10.0.0.2");
  EXPECT_EQ(agent_->connections(), 1);
}

TEST_F(MockModeTest, FileChangesAreSeenAtTheNextFetch) {
  setenv(kMockEnv, MockPath().c_str(), 1);
  WriteMock(R"([["1","api",[["10.1.1.1",[],80,0]],0,0]])");
  EXPECT_EQ(service_->get_service("c", "api")->port, 80u);
  WriteMock(R"([["1","api",[["10.1.1.1",[],90,0]],0,0]])");
  EXPECT_EQ(service_->get_service("c", "api")->port, 90u);
  // Trailing text makes the whole file unreadable, so the lookup fails and still does not reach
  // the agent.
  WriteMock("[] trailing");
  EXPECT_FALSE(service_->get_service("c", "api"));
  EXPECT_EQ(agent_->connections(), 0);
}

TEST_F(MockModeTest, UnusableVariableValues) {
  agent_->SetResponse(TwoHosts());
  // Bytes 0xFF 0xFE are not valid UTF-8.
  setenv(kMockEnv, "\xFF\xFE", 1);  // not UTF-8: counts as unset
  EXPECT_TRUE(service_->get_service("c", "api"));
  EXPECT_EQ(agent_->connections(), 1);
  setenv(kMockEnv, "", 1);  // empty counts as set: the file "" cannot be read
  // "other" is used because "api" is now cached and would answer without reading the file.
  EXPECT_FALSE(service_->get_service("c", "other"));
  EXPECT_EQ(agent_->connections(), 1);
}

}  // namespace
}  // namespace vesk_sdk::name_service
