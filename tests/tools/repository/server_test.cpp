#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "internal/http/request.h"
#include "internal/http/signature.h"
#include "kit/fsx/fsx.h"
#include "tools/repository/server.h"
#include "tools/repository/testing/process.h"

namespace tools::repository {
namespace {

namespace rt = tools::repository::testing;

// A request signed for one body and sent with another is refused.
TEST(ServerTest, RefusesTamperedBody) {
  auto repo = rt::RepositoryProcess::Start(rt::TestSeed(), "/nonexistent");
  ASSERT_TRUE(repo) << repo.error().Text();
  const std::string path = "/cmdb_resource/object/ORGPOOL/instance";
  const int64_t now = time(nullptr);
  internal::http::SignInput in{.method = "POST", .path = path, .params = {}, .content_type = "application/json",
                               .body = R"({"name":"1"})", .expires = now, .access_key = rt::kAccessKey};
  const std::string query = internal::http::EncodeQuery(
      {{"accesskey", rt::kAccessKey},
       {"expires", std::to_string(now)},
       {"signature", internal::http::Signature(internal::http::SignedText(in), rt::kSecretKey)}});
  httplib::Client client("127.0.0.1", (*repo)->Port());
  httplib::Headers headers = {{"Host", rt::kGatewayHost}};
  for (const auto& [body, code] : std::vector<std::pair<std::string, int>>{{R"({"name":"2"})", kBadSignature},
                                                                          {R"({"name":"1"})", 0}}) {
    auto r = client.Post(path + "?" + query, headers, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body)["code"], code) << body;
  }
  auto unsigned_call = client.Post(path, headers, "{}", "application/json");
  ASSERT_TRUE(unsigned_call);
  EXPECT_EQ(unsigned_call->status, 401);
  EXPECT_EQ(Json::parse(unsigned_call->body)["code"], kMissingSignature);
  EXPECT_EQ((*repo)->State()["ORGPOOL"].size(), 1u);
}

// A seed file of the wrong shape ends the program with status 1 and a
// message, not with an uncaught exception.
TEST(ServerTest, SeedOfTheWrongShapeIsAnError) {
  char tmpl[] = "/tmp/server_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string seed = std::string(tmpl) + "/seed.json";
  for (const char* text : {"[]", R"({"gateway_host": 5})", R"({"expires_window": "long"})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(seed, text, 0600));
    const std::string command = std::string("timeout 10 ") + REPOSITORY_SERVER_BIN +
                                " --listen 127.0.0.1:0 --files /nonexistent --seed " + seed + " 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tools::repository
