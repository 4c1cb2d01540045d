/*
 * Starts the repository server as a separate process for each test and drives it over HTTP or
 * through its command line. Signed requests are checked for body tampering and for a missing
 * signature, and the stored state confirms what was accepted. Downloads are held so that three
 * overlap, then the in-flight counters are read. Seed files of the wrong shape must make the
 * binary exit with status 1.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/signature.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/wait.h"
#include "tools/repository/server.h"
#include "tools/repository/testing/process.h"

namespace tools::repository {
namespace {

namespace rt = tools::repository::testing;

// A request signed for one body and sent with another is refused.
TEST(ServerTest, RefusesTamperedBody) {
  // The files directory does not exist: this test downloads nothing.
  auto repo = rt::RepositoryProcess::Start(rt::TestSeed(), "/nonexistent");
  ASSERT_TRUE(repo) << repo.error().Text();
  const std::string path = "/cmdb_resource/object/ORGPOOL/instance";
  const int64_t now = time(nullptr);
  // The signature covers this body; the query below carries the same expiry time, so only the sent
  // body differs between the two posts.
  internal::http::SignInput in{.method = "POST",
                               .path = path,
                               .params = {},
                               .content_type = "application/json",
                               .body = R"({"name":"1"})",
                               .expires = now,
                               .access_key = rt::kAccessKey};
  const std::string query = internal::http::EncodeQuery(
      {{"accesskey", rt::kAccessKey},
       {"expires", std::to_string(now)},
       {"signature", internal::http::Signature(internal::http::SignedText(in), rt::kSecretKey)}});
  httplib::Client client("127.0.0.1", (*repo)->Port());
  httplib::Headers headers = {{"Host", rt::kGatewayHost}};
  // The tampered body goes first and must get kBadSignature; then the signed body must get code 0,
  // which proves the signature itself was valid.
  for (const auto& [body, code] :
       std::vector<std::pair<std::string, int>>{{R"({"name":"2"})", kBadSignature}, {R"({"name":"1"})", 0}}) {
    auto r = client.Post(path + "?" + query, headers, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body)["code"], code) << body;
  }
  // No query at all: refused with HTTP 401 and kMissingSignature rather than kBadSignature.
  auto unsigned_call = client.Post(path, headers, "{}", "application/json");
  ASSERT_TRUE(unsigned_call);
  EXPECT_EQ(unsigned_call->status, 401);
  EXPECT_EQ(Json::parse(unsigned_call->body)["code"], kMissingSignature);
  // One instance only: the refused tampered post stored nothing.
  EXPECT_EQ((*repo)->State()["ORGPOOL"].size(), 1u);
}

// Downloads are counted while they are answered: held until three run at
// once, the three all finish and the maximum says three.
TEST(ServerTest, CountsDownloadsInFlight) {
  char tmpl[] = "/tmp/server_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string files = tmpl;
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(files + "/f.bin", std::string(1000, 'x'), 0644));
  auto repo = rt::RepositoryProcess::Start(rt::TestSeed(), files);
  ASSERT_TRUE(repo) << repo.error().Text();
  (*repo)->HoldDownloadsUntil(3);
  std::vector<std::thread> clients;
  std::vector<int> statuses(3, 0);
  for (int i = 0; i < 3; ++i) {
    // `i` is copied so each thread writes its own slot of `statuses`.
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", (*repo)->Port());
      auto r = client.Get(i == 2 ? "/download/missing.bin" : "/download/f.bin");
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404}));
  EXPECT_EQ((*repo)->Downloads()["max_in_flight"], 3);
  // The server lets go of a reply just after the client has it.
  tests::testing::WaitUntil([&] { return (*repo)->Downloads()["in_flight"] == 0; }, std::chrono::seconds(10));
  EXPECT_EQ((*repo)->Downloads()["in_flight"], 0);
  std::filesystem::remove_all(files);
}

// A seed file of the wrong shape ends the program with status 1 and a
// message, not with an uncaught exception.
TEST(ServerTest, SeedOfTheWrongShapeIsAnError) {
  char tmpl[] = "/tmp/server_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string seed = std::string(tmpl) + "/seed.json";
  // A top-level array, a non-string gateway_host and a non-number expires_window.
  for (const char* text : {"[]", R"({"gateway_host": 5})", R"({"expires_window": "long"})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(seed, text, 0600));
    // `timeout` ends a server that does not exit; it would then return 124, not 1.
    const std::string command = std::string("timeout 10 ") + REPOSITORY_SERVER_BIN +
                                " --listen 127.0.0.1:0 --files /nonexistent --seed " + seed + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // An uncaught exception aborts by signal, which fails this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tools::repository
