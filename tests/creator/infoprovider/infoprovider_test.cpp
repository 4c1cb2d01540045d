/*
 * Tests the online info provider against a repository process started from sample data, the
 * offline provider against file storage, and the network probes against loopback sockets.
 * OnlineTest seeds the repository, points a cmdb client at it, and reads the repository's request
 * log to see which files and instances each call touched. Each case builds its own provider with
 * an edition and an org range. When min equals max the candidate org is fixed, which makes every
 * GenerateOrg case give the same result on each run.
 */
#include "creator/infoprovider/infoprovider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "slog/context/context.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/temp_dir.h"
#include "tools/common/loopback.h"
#include "tools/repository/samples.h"
#include "tools/repository/testing/process.h"

namespace creator::infoprovider {
namespace {

namespace fs = std::filesystem;
namespace rt = tools::repository::testing;
using tools::repository::Json;
using tools::repository::testing::RepositoryProcess;

using tests::testing::RecordingLogger;

// Local date as YYYY-MM-DD, the form expected in install_date; the 16-byte buffer holds the ten
// characters and the terminator.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class OnlineTest : public ::testing::Test {
 protected:
  // Both spellings of the proxy variable are removed before the repository is started and
  // contacted.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(v);
    auto seed = tools::repository::WriteSamples(dir_ + "/repo", {.access_key = rt::kAccessKey,
                                                                 .secret_key = rt::kSecretKey,
                                                                 .gateway_host = rt::kGatewayHost,
                                                                 .payload_size = 16});
    ASSERT_TRUE(seed) << seed.error().Text();
    (*seed)["objects"]["CUSTOMER"] = Json::array({{{"name", "c"}, {"ORG", "77"}}});
    (*seed)["objects"]["ORGPOOL"] = Json::array({{{"name", "88"}}});
    // The seed is edited before start. So the repository serves a CUSTOMER entry with ORG 77 and
    // an ORGPOOL entry named 88, the taken org and the pooled org that the GenerateOrg cases rely
    // on.
    auto started = RepositoryProcess::Start(*seed, dir_ + "/repo/files");
    ASSERT_TRUE(started) << started.error().Text();
    repo_ = std::move(*started);
    // The client gets the access key, the secret key, the repository's host:port and the gateway
    // host, in that order.
    cmdb_ = internal::cmdb::NewReleasePackageCmdbClient(
        {rt::kAccessKey, rt::kSecretKey, repo_->HostPort(), rt::kGatewayHost});
    fs::create_directories(dir_ + "/conf");
    // The provider's log lines reach logger_ through this context; the GenerateOrg test reads them
    // back.
    ctx_ = slog::context::WithLogger(kit::ctx::Context(), logger_);
  }
  // Builds a provider that writes layouts into dir_/conf and fetches them from the repository's
  // download prefix under layouts/<edition>. Its org range is min..max.
  OnlineInfoProvider Provider(const std::string& edition, int64_t min = 1, int64_t max = 1000) {
    return OnlineInfoProvider(cmdb_, dir_ + "/conf", LayoutDownloadUri(repo_->DownloadPrefix(), "layouts", edition),
                              min, max, edition);
  }

  // Last path segment of every logged request, in request order; a request for
  // .../layouts/plenar/cluster-3.yaml yields cluster-3.yaml.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> names;
    for (const Json& e : repo_->Log()) {
      std::string path = e["path"];
      names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
  }

  // tmp_ is declared before dir_, so dir_ copies the path of a TempDir that already exists.
  tests::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<RepositoryProcess> repo_;
  std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdb_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  kit::ctx::Context ctx_;
};

// For each edition, checks the exact files requested and their order, whether the call succeeds,
// and that no request carries a Range header. cluster-1.yaml is reset to old before each case, so
// on success it must equal the repository's copy for that edition. The other edition requests only
// new_components.yaml and fails.
TEST_F(OnlineTest, LayoutsPerEdition) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string edition;
    Names fetched;
    bool ok;
  };
  const Case cases[] = {
      {"plenar", {"cluster-1.yaml", "cluster-3.yaml", "cluster-5.yaml", "cluster-7.yaml", "new_components.yaml"}, true},
      {"kavro", {"cluster-1.yaml", "new_components.yaml"}, true},
      {"other", {"new_components.yaml"}, false},  // the sample repository has no such edition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edition);
    repo_->ClearLog();
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir_ + "/conf/cluster-1.yaml", "old", 0644));
    auto r = Provider(c.edition).DownloadComponentsLayout();
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(Fetched(), c.fetched);
    for (const Json& e : repo_->Log()) EXPECT_FALSE(e["headers"].contains("Range"));
    if (c.ok) {
      EXPECT_EQ(kit::fsx::ReadFile(dir_ + "/conf/cluster-1.yaml").value(),
                kit::fsx::ReadFile(dir_ + "/repo/files/layouts/" + c.edition + "/cluster-1.yaml").value());
    }
  }
}

// A 404 on the second layout ends the download. cluster-1.yaml stays written, cluster-3.yaml keeps
// its old content, no .part file remains, and the later layouts are never requested.
TEST_F(OnlineTest, FirstFailureStopsAndKeepsTheOldFile) {
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir_ + "/conf/cluster-3.yaml", "host1: [kept]\n", 0644));
  repo_->AddFault({{"path", ".*/cluster-3.yaml"}, {"status", 404}});
  auto r = Provider("plenar").DownloadComponentsLayout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "server returned 404 Not Found");
  EXPECT_TRUE(fs::exists(dir_ + "/conf/cluster-1.yaml"));
  EXPECT_EQ(kit::fsx::ReadFile(dir_ + "/conf/cluster-3.yaml").value(), "host1: [kept]\n");
  EXPECT_FALSE(fs::exists(dir_ + "/conf/cluster-3.yaml.part"));
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"cluster-1.yaml", "cluster-3.yaml"}));
}

// With an empty prefix the URI is /layouts/plenar. The error names the setting and quotes that
// URI.
TEST_F(OnlineTest, AnEmptyDownloadPrefixIsNamed) {
  OnlineInfoProvider provider(cmdb_, dir_ + "/conf", LayoutDownloadUri("", "layouts", "plenar"), 1, 1000, "plenar");
  auto r = provider.DownloadComponentsLayout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "download.download_url_prefix in conf/conf.yaml is empty or not a URL (layouts from \"/layouts/plenar\")");
}

// With min equal to max each provider has a single candidate, which it tries five times, logging
// one error per try before failing with can not generate org. 77 is found in CUSTOMER, so nothing
// is created. 88 passes the lookup, but every creation is refused. A failed lookup counts as a
// failure, not as free, so 99 is not created then. Once the fault's five uses are spent, 99 is
// created exactly once with the body in want.
TEST_F(OnlineTest, GenerateOrg) {
  const std::string search = "/cmdb_resource/object/CUSTOMER/instance/_search";
  const std::string create = "/cmdb_resource/object/ORGPOOL/instance";

  // 77 belongs to a customer: five lookups, no creation.
  auto taken = Provider("plenar", 77, 77).GenerateOrg(ctx_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "can not generate org");
  EXPECT_EQ(repo_->Log(search).size(), 5u);
  EXPECT_EQ(repo_->Log(create).size(), 0u);
  ASSERT_EQ(logger_->Errors().size(), 5u);
  EXPECT_EQ(logger_->Errors()[0], "generate org info [org=77] fail, org exist in CUSTOMER");

  // 88 is already in the pool: every creation is refused, each try logged.
  repo_->ClearLog();
  logger_->Clear();
  EXPECT_FALSE(Provider("plenar", 88, 88).GenerateOrg(ctx_));
  EXPECT_EQ(repo_->Log(create).size(), 5u);
  ASSERT_EQ(logger_->Errors().size(), 5u);
  EXPECT_TRUE(logger_->Errors()[0].starts_with("generate org info [org=88] fail, ")) << logger_->Errors()[0];

  // A failed lookup is no proof that the number is free.
  repo_->ClearLog();
  logger_->Clear();
  // times 5 limits the fault to the five lookups of this provider, so the next provider's lookup
  // reaches the repository.
  repo_->AddFault({{"path", search}, {"status", 502}, {"body", "bad gateway"}, {"times", 5}});
  EXPECT_FALSE(Provider("plenar", 99, 99).GenerateOrg(ctx_));
  EXPECT_EQ(repo_->Log(create).size(), 0u);
  ASSERT_EQ(logger_->Errors().size(), 5u);
  EXPECT_EQ(logger_->Errors()[0],
            "generate org info [org=99] fail, ListInstance failed: code 0, message , error  bad gateway");

  repo_->ClearLog();
  auto free = Provider("plenar", 99, 99).GenerateOrg(ctx_);
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_EQ(*free, 99);
  Json log = repo_->Log(create);
  ASSERT_EQ(log.size(), 1u);
  const Json want = {{"instanceId", ""}, {"name", "99"}, {"version", "merix"}, {"install_date", Today()}};
  EXPECT_EQ(log[0]["body"], want.dump());
  // The lookup asks CUSTOMER for ORG 99, with the number written as a string.
  EXPECT_EQ(Json::parse(repo_->Log(search).at(0)["body"].get<std::string>())["query"], Json({{"ORG", "99"}}));
}

// The customer instance gets a name of 32 lowercase hex characters, the org as a string, the
// edition as version and today's date. Reporting the same org again fails with an error that Is
// InstanceAlreadyExists.
TEST_F(OnlineTest, ReportCustomerInfo) {
  ASSERT_TRUE(Provider("kavro").ReportCustomerInfo(ctx_, 1234));
  Json body = Json::parse(repo_->Log("/cmdb_resource/object/CUSTOMER/instance").at(0)["body"].get<std::string>());
  EXPECT_TRUE(std::regex_match(body["name"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(body["ORG"], "1234");
  EXPECT_EQ(body["version"], "kavro");
  EXPECT_EQ(body["install_date"], Today());
  // A second report of the same organisation is the shared already-exists error.
  auto again = Provider("kavro").ReportCustomerInfo(ctx_, 1234);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(internal::cmdb::InstanceAlreadyExists()));
}

// The offline provider returns a stored nonzero org as is. A stored 0 or a missing file makes it
// draw one from 100 up to but not including 200, as the twenty draws check. A file that is not
// JSON fails with decode <path>: followed by the reason. Reporting and layout download both return
// success here.
TEST(OfflineTest, GenerateOrg) {
  tests::testing::TempDir dir;
  auto storage = std::make_shared<internal::storage::FileStorage>(internal::storage::FileStorageConfig{dir.path()});
  OfflineInfoProvider provider(storage, 100, 200);
  ASSERT_TRUE(storage->SetOrg(7));
  EXPECT_EQ(provider.GenerateOrg(kit::ctx::Context()).value(), 7);
  // A stored 0 and no stored number at all both draw one.
  ASSERT_TRUE(storage->SetOrg(0));
  for (int i = 0; i < 20; ++i) {
    int64_t org = provider.GenerateOrg(kit::ctx::Context()).value();
    EXPECT_GE(org, 100);
    EXPECT_LT(org, 200);
  }
  fs::remove(dir.File(std::string(internal::storage::kOrgFile)));
  EXPECT_GE(provider.GenerateOrg(kit::ctx::Context()).value(), 100);
  const std::string file = dir.Write(std::string(internal::storage::kOrgFile), "{bad");
  auto failed = provider.GenerateOrg(kit::ctx::Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("decode " + file + ": ")) << failed.error().Text();
  EXPECT_TRUE(provider.ReportCustomerInfo(kit::ctx::Context(), 1));
  EXPECT_TRUE(provider.DownloadComponentsLayout());
}

// A listening loopback address reports online. After the listener closes, the refused connect is
// returned with the system's text for ECONNREFUSED. An address without a port fails, and an empty
// address fails with a message naming the setting.
TEST(ProbeTest, CheckOnline) {
  auto listener = tools::common::LoopbackSocket::Listen(1);
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string listening = listener->Address();
  auto up = CheckOnline(listening, 3);
  EXPECT_TRUE(up && *up);
  listener->Close();

  // A refused connection is reported as the refusal itself, not as the time
  // limit running out ("i/o timeout"): the probe does not wait for a port
  // nobody listens on.
  auto down = CheckOnline(listening, 10);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "connect to " + listening + ": " + std::strerror(ECONNREFUSED));
  EXPECT_FALSE(CheckOnline("no-port", 1));
  // An empty address is a setting, not a network failure: named as such.
  auto unset = CheckOnline("", 1);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "creator.check_addr is empty: merixd runs offline");
}

// A name with several addresses that do not answer takes the probe's one time
// limit, not that limit once per address.
TEST(ProbeTest, OneTimeLimitCoversEveryAddress) {
  // A listener whose accept queue is full drops the next connections' SYNs:
  // their connects neither succeed nor fail, like those to a dead address.
  auto listener = tools::common::LoopbackSocket::Listen(0);
  ASSERT_TRUE(listener) << listener.error().Text();
  sockaddr_in addr = tools::common::LoopbackAddress(listener->Port());
  // queued connects and stays open for the whole test, taking the listener's one queue slot. Every
  // later connect to addr then neither completes nor fails.
  kit::fsx::UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  constexpr int kAddresses = 10;
  constexpr auto kLimit = std::chrono::milliseconds(500);
  // Ten addrinfo entries chained through ai_next, all pointing at addr, which lives until the end
  // of the test.
  std::vector<addrinfo> addresses(kAddresses);
  for (int i = 0; i < kAddresses; ++i) {
    addresses[i].ai_family = AF_INET;
    addresses[i].ai_socktype = SOCK_STREAM;
    addresses[i].ai_addr = reinterpret_cast<sockaddr*>(&addr);
    addresses[i].ai_addrlen = sizeof addr;
    addresses[i].ai_next = i + 1 < kAddresses ? &addresses[i + 1] : nullptr;
  }
  const auto start = std::chrono::steady_clock::now();
  // ConnectAny must give up with i/o timeout after at least 500 ms and in under 10 × 500 = 5000
  // ms, which holds only if one deadline spans the whole list.
  auto probed = ConnectAny(addresses.data(), kLimit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Text(), "i/o timeout");
  EXPECT_GE(took, kLimit);
  // Once per address it would be at least kAddresses times the limit.
  EXPECT_LT(took, kAddresses * kLimit);
}

// Offline install mode is on when dir/logic exists, as a file or as a directory; an empty dir
// reports it off.
TEST(ProbeTest, CheckOfflineInstallMode) {
  tests::testing::TempDir tmp;
  const std::string dir = tmp.path();
  EXPECT_FALSE(CheckOfflineInstallMode(dir));
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir + "/logic", "", 0644));
  EXPECT_TRUE(CheckOfflineInstallMode(dir));
  fs::remove(dir + "/logic");
  fs::create_directory(dir + "/logic");
  EXPECT_TRUE(CheckOfflineInstallMode(dir));
}

}  // namespace
}  // namespace creator::infoprovider
