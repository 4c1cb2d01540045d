/*
 * Runs the CMDB client against a local repository process seeded with ReleasePackage records, with
 * injectable reply faults and a request log. The tests map reply codes to named errors and fix the
 * failure texts. They show that empty settings fail before anything is sent. They cover paging of
 * the release search and its guards, the depth limit on replies, the choice of the highest version
 * per name, and the exact request bodies.
 */
#include "internal/cmdb/client.h"

#include <gtest/gtest.h>

#include "tools/repository/testing/process.h"

namespace internal::cmdb {
namespace {

using tools::repository::Json;
using tools::repository::testing::RepositoryProcess;
namespace rt = tools::repository::testing;

// The release search path; filtering the log on it counts the pages fetched.
constexpr char kReleaseSearch[] = "/cmdb_resource/object/ReleasePackage/instance/_search";

// One release offered to every org through "*" and to edition "plenar", with a download path built
// from name and version; group defaults to "logic".
Json Release(const std::string& name, const std::string& version, const std::string& group = "logic") {
  return {{"packageName", name},   {"versionName", version}, {"downloadUrl", "pkgs/" + name + "/" + version},
          {"changeLog", "c"},      {"group", group},         {"orgList", {"*"}},
          {"editions", {"plenar"}}};
}

class CmdbClientTest : public ::testing::Test {
 protected:
  // Each call launches a fresh repository and replaces repo_ and client_, so a test may call it
  // again with other records.
  void Start(Json releases = Json::array()) {
    auto started = RepositoryProcess::Start(rt::TestSeed({{"ReleasePackage", releases}}), "/nonexistent");
    ASSERT_TRUE(started) << started.error().Text();
    repo_ = std::move(*started);
    client_ = NewReleasePackageCmdbClient(
        CmdbClientConfig{rt::kAccessKey, rt::kSecretKey, repo_->HostPort(), rt::kGatewayHost});
  }
  void SetUp() override {
    // Both spellings are unset so that no proxy from the environment applies to requests to the
    // local repository.
    for (const char* v : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(v);
  }

  std::unique_ptr<RepositoryProcess> repo_;
  std::shared_ptr<ReleasePackageCmdbInterface> client_;
  kit::ctx::Context ctx_;
};

TEST_F(CmdbClientTest, ReplyCodes) {
  Start();
  struct Known {
    int code;
    const kit::gerr::Error& error;
  };
  // Each of these five reply codes maps to its named error, checked with Is.
  const Known known[] = {{130308, RelationNotFound()},
                         {130357, PackageNotFound()},
                         {133116, InstanceNotFound()},
                         {133126, InstanceAlreadyExists()},
                         {133136, RelationAlreadyExists()}};
  for (const Known& k : known) {
    SCOPED_TRACE(k.code);
    repo_->ClearFaults();
    // Even with "data" that fits no target, the code decides.
    repo_->AddFault({{"path", ".*"}, {"body", Json{{"code", k.code}, {"data", "not a list"}}.dump()}});
    auto created = client_->CreateInstance(ctx_, "ORGPOOL", {{"name", "1"}}, nullptr);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Is(k.error));
    // The release search maps the same codes as CreateInstance.
    auto releases = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
    ASSERT_FALSE(releases);
    EXPECT_TRUE(releases.error().Is(k.error));
  }
  // The named errors are distinct from one another.
  EXPECT_FALSE(InstanceAlreadyExists().Is(InstanceNotFound()));

  struct Failure {
    const char* name;
    int status;
    std::string body;
    std::string text;
  };
  // The text is "<operation> failed: code C, message M, error  CAUSE", with two blanks before the
  // cause: <nil> for a decoded reply with an unknown code, the raw body when the reply does not
  // decode, and "reply has no numeric code" when code is absent; code and message fall back to 0
  // and empty.
  const Failure failures[] = {
      {"unknown code", 200, R"({"code":4001,"message":"m","error":""})",
       "CreateInstance failed: code 4001, message m, error  <nil>"},
      {"not json", 502, "oops", "CreateInstance failed: code 0, message , error  oops"},
      {"no code", 200, R"({"message":"bad gateway"})",
       "CreateInstance failed: code 0, message bad gateway, error  reply has no numeric code"},
      // A member of the wrong type does not decode: the cause is the whole body.
      {"code as text", 200, R"({"code":"0"})", R"(CreateInstance failed: code 0, message , error  {"code":"0"})"},
      {"message as number", 200, R"({"code":0,"message":5})",
       R"(CreateInstance failed: code 0, message , error  {"code":0,"message":5})"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    repo_->ClearFaults();
    repo_->AddFault({{"path", ".*"}, {"status", f.status}, {"body", f.body}});
    auto r = client_->CreateInstance(ctx_, "ORGPOOL", {{"name", "1"}}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), f.text);
  }

  // "data" that does not fit the caller's target fails the search the same way.
  const std::string misfit = R"({"code":0,"message":"m","data":{"total":"many","list":"none"}})";
  repo_->ClearFaults();
  repo_->AddFault({{"path", ".*"}, {"body", misfit}});
  nlohmann::json one;
  // ListInstanceOne fails as "ListInstance", and the release search below reports the same
  // operation and body.
  auto listed = client_->ListInstanceOne(ctx_, "CUSTOMER", QueryParams().Set("ORG", "1"), QueryParams(), &one);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "ListInstance failed: code 0, message m, error  " + misfit);
  auto releases = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
  ASSERT_FALSE(releases);
  EXPECT_EQ(releases.error().Text(), "ListInstance failed: code 0, message m, error  " + misfit);

  // Code 0 decides, not the HTTP status.
  repo_->ClearFaults();
  // HTTP 500 with code 0 succeeds, and the reply's data is decoded into the target.
  repo_->AddFault({{"path", ".*"}, {"status", 500}, {"body", R"({"code":0,"data":{"instanceId":"x"}})"}});
  nlohmann::json data;
  ASSERT_TRUE(client_->CreateInstance(ctx_, "ORGPOOL", {{"name", "1"}}, &data));
  EXPECT_EQ(data["instanceId"], "x");

  // A real signature refusal is none of the five codes.
  repo_->ClearFaults();
  // A client with a wrong secret key is refused by the repository itself; only the code prefix is
  // checked.
  auto wrong =
      NewReleasePackageCmdbClient(CmdbClientConfig{rt::kAccessKey, "bad", repo_->HostPort(), rt::kGatewayHost});
  auto refused = wrong->CreateInstance(ctx_, "ORGPOOL", {{"name", "1"}}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("CreateInstance failed: code 40004")) << refused.error().Text();
}

// A repository setting left empty fails every call naming the setting,
// before anything is sent.
TEST_F(CmdbClientTest, EmptySettingsAreNamed) {
  Start();
  struct Case {
    CmdbClientConfig config;
    std::string error;
  } cases[] = {
      {{rt::kAccessKey, rt::kSecretKey, "", rt::kGatewayHost}, "cmdb.host is empty in conf/conf.yaml"},
      {{"", rt::kSecretKey, repo_->HostPort(), rt::kGatewayHost}, "cmdb.access_key is empty in conf/conf.yaml"},
      {{rt::kAccessKey, "", repo_->HostPort(), rt::kGatewayHost}, "cmdb.secret_key is empty in conf/conf.yaml"},
  };
  // Every case fails both CreateInstance and the release search with the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = NewReleasePackageCmdbClient(c.config);
    auto created = client->CreateInstance(ctx_, "ORGPOOL", {{"name", "1"}}, nullptr);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Text(), c.error);
    auto releases = client->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
    ASSERT_FALSE(releases);
    EXPECT_EQ(releases.error().Text(), c.error);
  }
  // An empty log shows that no request reached the repository.
  EXPECT_TRUE(repo_->Log().empty()) << repo_->Log().dump();
}

TEST_F(CmdbClientTest, PagesThroughReleases) {
  struct Case {
    int records;
    size_t requests;
  };
  // 3001 records need two pages of 3000 and 3000 records exactly one; the last request's page
  // number equals the request count, and the highest version is 1.0.<records-1>, so 1.0.3000 ranks
  // above 1.0.999.
  for (const Case c : {Case{3001, 2}, Case{3000, 1}}) {
    SCOPED_TRACE(c.records);
    Json releases = Json::array();
    for (int i = 0; i < c.records; ++i) releases.push_back(Release("a", "1.0." + std::to_string(i)));
    Start(releases);
    auto got = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->at(0).VersionName, "1.0." + std::to_string(c.records - 1));
    Json log = repo_->Log(kReleaseSearch);
    ASSERT_EQ(log.size(), c.requests);
    EXPECT_EQ(Json::parse(log.back()["body"].get<std::string>())["page"], c.requests);
  }

  // Replies that would keep the paging going, or overflow its arithmetic,
  // cost one request each; one that is not the page asked for while the
  // total says more remain fails the query, naming what it answered.
  const Json one = Release("a", "9.9.9");
  // Paging is complete when page times page size reaches the total: page 1 of size 2^62 covers 100
  // at once, size 0 never reaches 9000, and an answer for page 0 or page 2^62 is not page 1, so
  // both fail.
  struct Lie {
    const char* name;
    Json data;
    std::string error;  // empty: the release on the page is taken
  } lies[] = {
      {"no page size",
       {{"page", 1}, {"page_size", 0}, {"total", 9000}, {"list", Json::array()}},
       "packages: the repository answered page 1 of the release search as page 1 of size 0 with a total of 9000; "
       "it does not page"},
      {"always page 0",
       {{"page", 0}, {"page_size", 1}, {"total", 100000000}, {"list", {one}}},
       "packages: the repository answered page 1 of the release search as page 0 of size 1 with a total of "
       "100000000; it does not page"},
      {"a page far away",
       {{"page", int64_t{1} << 62}, {"page_size", 4}, {"total", 100}, {"list", {one}}},
       "packages: the repository answered page 1 of the release search as page 4611686018427387904 of size 4 with "
       "a total of 100; it does not page"},
      {"a huge page size", {{"page", 1}, {"page_size", int64_t{1} << 62}, {"total", 100}, {"list", {one}}}, ""},
      // Without paging numbers, a reply that holds the whole total is complete.
      {"every release on one unnumbered page", {{"total", 1}, {"list", {one}}}, ""},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.name);
    repo_->ClearFaults();
    repo_->AddFault({{"path", kReleaseSearch}, {"body", Json{{"code", 0}, {"data", lie.data}}.dump()}});
    repo_->ClearLog();
    auto got = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
    // Success or failure, each case sends exactly one search request.
    EXPECT_EQ(repo_->Log(kReleaseSearch).size(), 1u);
    if (lie.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->at(0).VersionName, "9.9.9");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), lie.error);
    }
  }
}

// A repository may answer a page that holds none of the releases asked for
// (its filter applied after the paging): the paging goes on while page times
// page size is below the total, so a newer release on a later page is found.
TEST_F(CmdbClientTest, AnEmptyPageDoesNotEndThePaging) {
  // The seeded 0.1.0 is never served: the four faults answer once each, giving pages 1 to 4 in
  // turn; three pages cover 9000 of 9001, so the fourth is fetched.
  Start({Release("a", "0.1.0")});
  auto page = [](int n, Json list) {
    return Json{{"code", 0}, {"data", {{"page", n}, {"page_size", 3000}, {"total", 9001}, {"list", std::move(list)}}}}
        .dump();
  };
  const Json pages[] = {Json::array({Release("a", "1.0.0")}), Json::array(), Json::array({Release("a", "2.0.0")}),
                        Json::array()};
  for (int n = 1; n <= 4; ++n) {
    repo_->AddFault({{"path", kReleaseSearch}, {"times", 1}, {"body", page(n, pages[n - 1])}});
  }
  auto got = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at(0).VersionName, "2.0.0");
  EXPECT_EQ(repo_->Log(kReleaseSearch).size(), 4u);
}

// A repository whose total keeps ahead of every page is not followed for
// ever: the query fails after its page cap, naming it.
TEST_F(CmdbClientTest, ARepositoryThatNeverReachesItsTotalFailsAtThePageCap) {
  Start();
  // A total of 2000000000 stays ahead of every page: three pages of 3000 cover only 9000.
  for (int n = 1; n <= 4; ++n) {
    const Json data = {{"page", n}, {"page_size", 3000}, {"total", 2000000000}, {"list", {Release("a", "1.0.0")}}};
    repo_->AddFault({{"path", kReleaseSearch}, {"times", 1}, {"body", Json{{"code", 0}, {"data", data}}.dump()}});
  }
  // Built directly with a page cap of 3, so the fourth fault is never requested.
  releasePackageCmdbClient capped(std::make_shared<const cmdbClient>(CmdbClientConfig{
                                      rt::kAccessKey, rt::kSecretKey, repo_->HostPort(), rt::kGatewayHost}),
                                  3);
  auto got = capped.GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "packages: the release search still reports more after 3 pages (page size 3000, total 2000000000); "
            "the repository does not advance");
  EXPECT_EQ(repo_->Log(kReleaseSearch).size(), 3u);
}

// A reply nested 100,000 deep fails the call with a clear error instead of
// overflowing the stack while it is copied.
TEST_F(CmdbClientTest, ADeeplyNestedReplyIsRefused) {
  Start();
  // The deep nesting sits inside "data", past the valid code 0.
  const std::string deep = R"({"code":0,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  repo_->AddFault({{"path", ".*"}, {"body", deep}});
  nlohmann::json data;
  auto created = client_->CreateInstance(ctx_, "ORGPOOL", {{"name", "1"}}, &data);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Text().find("JSON nested more than 100 levels deep"), std::string::npos);
  // The list call and the release search fail on the same reply as well.
  EXPECT_FALSE(client_->ListInstanceOne(ctx_, "CUSTOMER", QueryParams().Set("ORG", "1"), QueryParams(), &data));
  EXPECT_FALSE(client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a"}, 1, "plenar"));
}

TEST_F(CmdbClientTest, ChoosesHighestVersionPerName) {
  // Versions compare part by part as numbers, so 1.10.0 beats 1.9.3 and 1.2.0; "bad" has group
  // "../etc" and "c" a version holding a brace and a newline.
  Start({Release("a", "1.2.0"), Release("a", "1.10.0"), Release("a", "1.9.3"), Release("b", "2.0.0"),
         Release("bad", "1.0.0", "../etc"), Release("c", "1.0.0}\n- {name: x")});
  // One result per name asked, in request order, so the repeated "a" appears again at index 2.
  auto got = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a", "b", "a"}, 7, "plenar");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].VersionName, "1.10.0");
  EXPECT_EQ((*got)[1].PackageName, "b");
  EXPECT_EQ((*got)[2].VersionName, "1.10.0");
  EXPECT_EQ((*got)[0].DownloadUrl, "pkgs/a/1.10.0");
  EXPECT_EQ((*got)[0].Group, "logic");

  // Missing names are listed in request order, joined by ", ".
  auto missing = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a", "x", "y"}, 7, "plenar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "packages: x, y not exist");

  for (const char* unusable : {"bad", "c"}) {
    auto r = client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {unusable}, 7, "plenar");
    EXPECT_FALSE(r) << unusable;
  }
}

TEST_F(CmdbClientTest, RequestBodies) {
  Start({Release("a", "1.0.0"), Release("b", "2.0.0")});
  // No release is offered for kavro; only the request matters here.
  EXPECT_FALSE(client_->GetLatestReleasePackagesWithOrgEdition(ctx_, {"a", "b"}, 1234, "kavro"));
  ASSERT_TRUE(client_->GetReleasePackages(
      ctx_, {{.PackageName = "b", .VersionName = "2.0.0"}, {.PackageName = "a", .VersionName = "1.0.0"}}));
  Json log = repo_->Log(kReleaseSearch);
  ASSERT_EQ(log.size(), 2u);
  // Page 1 of 3000; orgList matches the org as text or "*", editions the edition asked for, and
  // only the five fields the client reads are requested.
  EXPECT_EQ(log[0]["body"],
            R"({"page":1,"page_size":3000,"query":{"packageName":{"$in":["a","b"]},"orgList":{"$in":["1234","*"]},)"
            R"("editions":{"$in":["kavro"]}},"fields":{"packageName":true,"versionName":true,"downloadUrl":true,)"
            R"("changeLog":true,"group":true}})");
  // GetReleasePackages asks for exact name and version pairs under $or, in the caller's order.
  EXPECT_EQ(
      Json::parse(log[1]["body"].get<std::string>())["query"],
      Json::parse(R"({"$or":[{"packageName":"b","versionName":"2.0.0"},{"packageName":"a","versionName":"1.0.0"}]})"));

  // An empty ListOptions serializes as {}, with no default members.
  nlohmann::ordered_json empty_options = ListOptions{};
  EXPECT_EQ(empty_options.dump(), "{}");
}

TEST_F(CmdbClientTest, ListInstanceOne) {
  Start();
  nlohmann::json target;
  QueryParams fields;
  fields.Set("InstanceId", true).Set("Org", true);
  auto none = client_->ListInstanceOne(ctx_, "CUSTOMER", QueryParams().Set("ORG", "1"), fields, &target);
  ASSERT_FALSE(none);
  // An empty result fails with NotFoundInstance and the text "not found instance".
  EXPECT_EQ(none.error().Text(), "not found instance");
  EXPECT_TRUE(none.error().Is(NotFoundInstance()));

  CustomerInstance customer;
  customer.Name = "c";
  customer.Org = "1";
  ASSERT_TRUE(client_->CreateInstance(ctx_, "CUSTOMER", customer, nullptr));
  ASSERT_TRUE(client_->ListInstanceOne(ctx_, "CUSTOMER", QueryParams().Set("ORG", "1"), QueryParams(), &target));
  CustomerInstance found = target.get<CustomerInstance>();
  EXPECT_EQ(found.Name, "c");
  EXPECT_EQ(found.Org, "1");
  // The repository assigns a 24-character instance id.
  EXPECT_EQ(found.InstanceId.size(), 24u);
  Json body = Json::parse(repo_->Log("/cmdb_resource/object/CUSTOMER/instance").at(0)["body"].get<std::string>());
  // Org is sent as "ORG", the same key the query above filters on, and the empty instanceId is
  // still written.
  EXPECT_EQ(body.dump(), R"({"instanceId":"","name":"c","ORG":"1"})");

  // The update lands on the stored instance; the log below shows it sent as PUT to the instance's
  // own path, and an unknown id maps to InstanceNotFound.
  ASSERT_TRUE(client_->UpdateInstance(ctx_, "CUSTOMER", found.InstanceId, {{"version", "kavro"}}));
  EXPECT_EQ(repo_->State()["CUSTOMER"][0]["version"], "kavro");
  auto missing = client_->UpdateInstance(ctx_, "CUSTOMER", "nope", {{"version", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(InstanceNotFound()));
  EXPECT_EQ(repo_->Log("/cmdb_resource/object/CUSTOMER/instance/nope").at(0)["method"], "PUT");
}

}  // namespace
}  // namespace internal::cmdb
