/*
 * Runs openapiRequest against a local repository server that logs every request and can inject
 * faults. It checks the signed query, the headers sent, the server's signature checks, how Into
 * judges a reply, failures before any reply, and proxy choice from the environment. Each test
 * starts a server seeded with one CUSTOMER record.
 */
#include "internal/http/request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/common/loopback.h"
#include "tools/repository/testing/process.h"

namespace internal::http {
namespace {

using tools::repository::Json;
using tools::repository::testing::RepositoryProcess;
namespace rt = tools::repository::testing;

constexpr char kSearch[] = "/cmdb_resource/object/CUSTOMER/instance/_search";

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables left in the environment would route requests away from the local server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
    auto started =
        RepositoryProcess::Start(rt::TestSeed(Json{{"CUSTOMER", {{{"name", "c1"}, {"ORG", "1234"}}}}}), "/nonexistent");
    ASSERT_TRUE(started) << started.error().Text();
    repo_ = std::move(*started);
  }

  // Connects to the server's real address while the Host header carries gateway_host, as
  // HeadersOnTheWire checks.
  Endpoint Good() const { return Endpoint{rt::kAccessKey, rt::kSecretKey, repo_->HostPort(), rt::kGatewayHost}; }

  // -1 means the body did not decode and -2 that it had no code, so neither can be mistaken for 0.
  static int Code(const Result& r) {
    Json reply;
    auto decoded = r.Into(reply);
    if (!decoded) return -1;
    return reply.value("code", -2);
  }

  std::unique_ptr<RepositoryProcess> repo_;
};

TEST_F(RequestTest, SignsWithFixedClockAndSendsSortedQuery) {
  Json body = Json::parse(R"({"page":1,"page_size":1,"query":{"ORG":"1234"},"fields":{"InstanceId":true}})");
  openapiRequest req(Good());
  // A fixed clock makes expires, and so the signature, the same on each run; the parameters are
  // sent sorted by name.
  req.WithClock([] { return int64_t{1700000000}; }).Post(kSearch).Body(body).Do();
  EXPECT_EQ(req.SentQuery(),
            "accesskey=0123456789abcdef01234567&expires=1700000000&signature=935cdf055cb77011a1ce630f0aa54bc83024f13d");
  Json log = repo_->Log(kSearch);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], body.dump());
}

TEST_F(RequestTest, HeadersOnTheWire) {
  // A body above 1 KiB is where libcurl would add "Expect: 100-continue".
  Json big = {{"query", {{"ORG", std::string(2000, '1')}}}};
  Result posted = openapiRequest(Good()).Post(kSearch).Body(big).Do();
  EXPECT_EQ(Code(posted), 0);
  Result got = openapiRequest(Good()).Request("GET", "x").Do();
  EXPECT_FALSE(got.err.has_value());

  Json post = repo_->Log(kSearch).at(0)["headers"];
  EXPECT_EQ(post["Host"], rt::kGatewayHost);
  EXPECT_EQ(post["Content-Type"], "application/json");
  EXPECT_FALSE(post.contains("Expect"));
  Json get = repo_->Log("/x").at(0);  // "x" is signed and sent as "/x"
  EXPECT_EQ(get["headers"]["Host"], rt::kGatewayHost);
  EXPECT_FALSE(get["headers"].contains("Content-Type"));
  // A GET with no query of its own sends only the three signing parameters.
  EXPECT_EQ(get["query"].size(), 3u);
}

TEST_F(RequestTest, ServerVerifiesSignature) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    int64_t skew;
    int code;
  };
  Endpoint wrong_secret = Good();
  // Changing one character of the secret is enough to spoil the signature.
  wrong_secret.secret_key[0] = 'f';
  Endpoint wrong_host = Good();
  wrong_host.gateway_host = "other.gateway";
  const Case cases[] = {
      {"good", Good(), 0, 0},
      {"wrong secret", wrong_secret, 0, 40004},
      {"stale expires", Good(), -3600, 40002},
      {"wrong gateway", wrong_host, 0, 40003},
  };
  // Parameters of our own are signed too, and survive escaping.
  Result with_query =
      openapiRequest(Good()).Post(kSearch).Query("a b", "c&d=é+").Query("z", "1").Body(Json::object()).Do();
  EXPECT_EQ(Code(with_query), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The skew moves the signing time; an hour in the past makes expires stale.
    int64_t now = time(nullptr) + c.skew;
    Result r = openapiRequest(c.endpoint).WithClock([now] { return now; }).Post(kSearch).Body(Json{{"page", 1}}).Do();
    EXPECT_EQ(Code(r), c.code);
  }
}

TEST_F(RequestTest, IntoJudgesOnlyTheBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
  };
  // Into decodes the body whatever the status: JSON under a 500 succeeds, while text or an empty
  // body fails with the body itself as the error text.
  const Case cases[] = {
      {"json with status 500", 500, R"({"code":0})", true},
      {"text", 200, "oops", false},
      {"empty", 502, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_->ClearFaults();
    repo_->AddFault({{"path", kSearch}, {"status", c.status}, {"body", c.body}});
    Result r = openapiRequest(Good()).Post(kSearch).Body(Json::object()).Do();
    EXPECT_EQ(r.statusCode, c.status);
    Json reply;
    auto decoded = r.Into(reply);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(decoded.error().Text(), c.body);
    }
  }
}

// Gives a port the tests expect to refuse connections, or 0 if the lookup fails.
int ClosedPort() { return tools::common::UnusedLoopbackPort().value_or(0); }

TEST_F(RequestTest, FailuresBeforeAReply) {
  Endpoint refused = Good();
  refused.host = "127.0.0.1:" + std::to_string(ClosedPort());
  Result r = openapiRequest(refused).Post(kSearch).Do();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_NE(r.err->Text().find("onnect"), std::string::npos) << r.err->Text();
  Json reply;
  // When the request itself failed, Into reports that same error instead of decoding.
  EXPECT_EQ(r.Into(reply).error().Text(), r.err->Text());

  // Text that is not UTF-8 cannot be encoded: nothing is sent.
  Result bad = openapiRequest(Good()).Post(kSearch).Body(Json{{"name", "\xff\xfe"}}).Do();
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_NE(bad.err->Text().find("UTF-8"), std::string::npos) << bad.err->Text();
  // The empty log shows that encoding failed before any connection was made.
  EXPECT_TRUE(repo_->Log().empty());
}

TEST_F(RequestTest, ProxyFromEnvironment) {
  // Nothing listens on the target; a reply can only come through the proxy
  // (the repository server, which answers the absolute-form request 404).
  Endpoint target = Good();
  target.host = "127.0.0.2:" + std::to_string(ClosedPort());
  const std::string proxy = "http://" + repo_->HostPort();
  struct Case {
    const char* name;
    const char* variable;
    const char* no_proxy;
    bool through_proxy;
  };
  const Case cases[] = {
      {"lower case", "http_proxy", nullptr, true},
      {"upper case", "HTTP_PROXY", nullptr, true},
      {"upper case bypassed", "HTTP_PROXY", "127.0.0.2", false},
      {"lower case bypassed", "http_proxy", "127.0.0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no proxy settings, so a variable from an earlier case cannot leak in.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "NO_PROXY"}) ::unsetenv(v);
    ::setenv(c.variable, proxy.c_str(), 1);
    // With NO_PROXY naming the target, the request goes straight to the closed port and fails.
    if (c.no_proxy) ::setenv("NO_PROXY", c.no_proxy, 1);
    Result r = openapiRequest(target).Post(kSearch).Do();
    // Success can only mean the request went through the proxy, since nothing answers at the
    // target.
    EXPECT_EQ(!r.err.has_value(), c.through_proxy) << (r.err ? r.err->Text() : "");
  }
}

}  // namespace
}  // namespace internal::http
