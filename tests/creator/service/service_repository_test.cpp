// The creator service against the real repository server: the online run's
// organisation and layouts, the package downloads (names, retries, the
// concurrency bound), and the customer record of a finished installation,
// each counted where the repository sees it. The hosts are a recording worker
// and run objects that deploy nothing; the whole road over real hosts is the
// road flows' test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "creator/service.h"
#include "internal/cmdb/client.h"
#include "internal/creator/run_state.h"
#include "internal/download/download.h"
#include "internal/file_read_write/file_read_write.h"
#include "internal/pkg_selector/pkg_selector.h"
#include "kit/fsx/fsx.h"
#include "slog/context/context.h"
#include "tests/creator/service/service_testing.h"
#include "tests/internal/creator/creator_testing.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/wait.h"
#include "tools/repository/samples.h"
#include "tools/repository/testing/process.h"

namespace creator {
namespace {

namespace fs = std::filesystem;
namespace deploy = internal::deliver::deploy;
namespace rt = tools::repository::testing;
using tests::testing::WaitUntil;
using tools::repository::Json;

constexpr char kHost[] = "10.0.0.1";
constexpr int64_t kMinOrg = 1000;
constexpr int64_t kMaxOrg = 2000;

class RepositoryServiceTest : public testing::ServiceParts {
 protected:
  RepositoryServiceTest() : ServiceParts(kHost) {}

  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(v);
    auto seed = tools::repository::WriteSamples(dir_.path + "/repo", {.access_key = rt::kAccessKey,
                                                                      .secret_key = rt::kSecretKey,
                                                                      .gateway_host = rt::kGatewayHost,
                                                                      .payload_size = 64});
    ASSERT_TRUE(seed) << seed.error().Text();
    auto started = rt::RepositoryProcess::Start(*seed, dir_.path + "/repo/files");
    ASSERT_TRUE(started) << started.error().Text();
    repo_ = std::move(*started);
    cmdb_ = internal::cmdb::NewReleasePackageCmdbClient(
        {rt::kAccessKey, rt::kSecretKey, repo_->HostPort(), rt::kGatewayHost});

    // The deployment's readiness stages the init bundle from the static
    // directory; conf starts empty (the online run fetches the layouts).
    fs::create_directories(dir_.path + "/conf");
    fs::create_directories(dir_.path + "/state");
    fs::create_directories(dir_.path + "/data");
    fs::create_directories(dir_.path + "/static/deploy_init/conf");
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(Static() + "/deploy_init/vant_env.sample.ini", "org={{org}}\n", 0644));
    deps_.pathConfig.ConfDir = dir_.path + "/conf";
    deps_.pathConfig.StaticDir = Static();
    deps_.pathConfig.DataDir = dir_.path + "/data";
    deps_.pathConfig.OrgRange = {kMinOrg, kMaxOrg};
    deps_.pathConfig.EditionResourceLimit.Plenar = deploy::worker::ResourceLimit{1, 2};
    deps_.pathConfig.EditionResourceLimit.Kavro = deploy::worker::ResourceLimit{1, 2};
    deps_.downloadConfig = {.download_dir = dir_.path + "/download",
                            .download_max_threads = 3,
                            .download_url_prefix = repo_->DownloadPrefix(),
                            .components_layout_uri_prefix = "layouts"};
    deps_.cmdbClient = cmdb_;
    deps_.worker = worker_;
    deps_.gather = gather_;
    deps_.logger = logger_;
    deps_.config.check_addr = repo_->HostPort();
    deps_.config.check_online_timeout = 5;
    deps_.config.parallelism = 1;
    deps_.storage = storage_;
    deps_.status = std::make_shared<internal::status::GlobalStatus>();
    SetEdition("plenar");
  }

  std::string Static() const { return dir_.path + "/static"; }

  // The service again with another download limit, over the same run state.
  void SetDownloadLimit(int limit) {
    deps_.downloadConfig.download_max_threads = limit;
    svc_ = Service(deps_);
  }
  // The service and its package selector again of `edition`, over the same
  // run state.
  void SetEdition(const std::string& edition) {
    deps_.edition.CurrentEdition = edition;
    deps_.pkgSelector = std::make_shared<internal::pkg_selector::PkgSelector>(
        cmdb_, deps_.pathConfig.ConfDir, std::make_shared<internal::file_read_write::FileReader>(), edition);
    svc_ = Service(deps_);
  }

  std::string NewOnlineRun(message::Creator::Action action) {
    message::CreateCreatorRequest req;
    req.mutable_creator()->set_action(action);
    req.mutable_creator()->set_isonline(true);
    auto made = svc_->CreateCreator(ctx_, req);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? made->creatorid() : "";
  }

  // One host: the installation's cluster size is 1.
  void SubmitOneHost() {
    message::SubmitInstallInfoRequest req;
    auto* info = req.mutable_installinfo();
    info->set_nodetype(1);
    info->add_hosts(kHost);
    info->set_sshport(22);
    info->set_sshusername("root");
    info->set_sshpassword("s3cret");
    auto submitted = svc_->SubmitInstallInfo(ctx_, req);
    ASSERT_TRUE(submitted) << submitted.error().Text();
  }

  kit::gerr::Result<message::CreateDownloaderResponse> StartDownloads(
      const std::string& id, const std::vector<std::pair<std::string, std::string>>& components = {}) {
    message::CreateDownloaderRequest req;
    req.set_creatorid(id);
    for (const auto& [name, version] : components) {
      auto* c = req.mutable_components()->add_components();
      c->set_name(name);
      c->set_version(version);
    }
    return svc_->CreateDownloader(ctx_, req);
  }

  message::GetDownloadProgressResponse Poll(const std::string& id, const std::string& downloaderID) {
    message::GetDownloadProgressRequest req;
    req.set_creatorid(id);
    req.set_downloaderid(downloaderID);
    auto reply = svc_->GetDownloadProgress(ctx_, req);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : message::GetDownloadProgressResponse{};
  }

  // Polls until no package is pending or running; the last reply.
  message::GetDownloadProgressResponse PollUntilSettled(const std::string& id, const std::string& downloaderID) {
    message::GetDownloadProgressResponse last;
    EXPECT_TRUE(WaitUntil([&] {
      last = Poll(id, downloaderID);
      for (const auto& c : last.components()) {
        if (c.status() == internal::creator::kDownloadPending || c.status() == internal::creator::kDownloadRunning) {
          return false;
        }
      }
      return true;
    }));
    return last;
  }

  // The requests the repository saw whose method is `method` and whose path
  // matches `pattern`.
  size_t Seen(const std::string& method, const std::string& pattern) const {
    const std::regex re(pattern);
    size_t n = 0;
    for (const Json& e : repo_->Log()) n += e["method"] == method && std::regex_match(e["path"].get<std::string>(), re);
    return n;
  }

  std::unique_ptr<rt::RepositoryProcess> repo_;
  std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdb_;
  CreatorServiceDeps deps_;
  std::unique_ptr<creatorService> svc_;
};

TEST_F(RepositoryServiceTest, AnOnlineRunDrawsAFreeOrganisationOnceAndFetchesTheLayouts) {
  auto online = svc_->CheckOnlineMode(ctx_);
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->isonline());

  const std::string id = NewOnlineRun(message::Creator::install);
  EXPECT_TRUE(std::regex_match(id, std::regex("s[0-9]+")));
  auto org = storage_->GetOrg();
  ASSERT_TRUE(org) << org.error().Text();
  EXPECT_GE(*org, kMinOrg);
  EXPECT_LT(*org, kMaxOrg);
  Json pool = repo_->State()["ORGPOOL"];
  ASSERT_EQ(pool.size(), 1u) << pool.dump();
  EXPECT_EQ(pool[0]["name"], std::to_string(*org));
  for (const char* file :
       {"cluster-1.yaml", "cluster-3.yaml", "cluster-5.yaml", "cluster-7.yaml", "new_components.yaml"}) {
    EXPECT_EQ(kit::fsx::ReadFile(dir_.path + "/conf/" + file).value_or("?"),
              kit::fsx::ReadFile(dir_.path + "/repo/files/layouts/plenar/" + file).value_or("!"))
        << file;
  }

  // A second installation keeps the stored number: nothing drawn or recorded.
  const std::string again = NewOnlineRun(message::Creator::install);
  EXPECT_NE(again, id);
  EXPECT_EQ(storage_->GetOrg().value_or(0), *org);
  EXPECT_EQ(Seen("POST", "/cmdb_resource/object/ORGPOOL/instance"), 1u);
  EXPECT_EQ(Seen("GET", "/download/layouts/plenar/cluster-7\\.yaml"), 2u);
}

// The agent bundle is asked of the repository under the edition's
// installation name and placed as agent_download; an upgrade asks for it by
// that name. The static directory does not exist before the first download.
TEST_F(RepositoryServiceTest, TheAgentBundleIsFetchedUnderTheRunsNameAndPlacedAsAgentDownload) {
  struct Case {
    std::string edition;
    std::string installName;
  };
  for (const Case& c : {Case{"plenar", "agent_download_install"}, Case{"kavro", "agent_download_install_kavro"}}) {
    SCOPED_TRACE(c.edition);
    SetEdition(c.edition);
    fs::remove_all(Static() + "/runtime");
    repo_->ClearLog();
    const std::string id = NewOnlineRun(message::Creator::install);
    SubmitOneHost();
    auto started = StartDownloads(id);
    ASSERT_TRUE(started) << started.error().Text();
    std::set<std::string> names;
    for (const auto& component : started->components()) names.insert(component.name());
    EXPECT_TRUE(names.contains("agent_download"));
    EXPECT_FALSE(names.contains(c.installName));

    auto done = PollUntilSettled(id, started->downloaderid());
    ASSERT_EQ(done.status(), 0);
    EXPECT_EQ(Seen("GET", "/download/pkgs/" + c.installName + "/1\\.0\\.0/agent_download\\.tar\\.gz"), 1u);
    EXPECT_EQ(Seen("GET", "/download/pkgs/agent_download/.*"), 0u);
    const std::string placed = Static() + "/runtime/agent_download";
    EXPECT_TRUE(fs::is_regular_file(placed + "/agent_download.tar.gz"));
    EXPECT_NE(kit::fsx::ReadFile(placed + "/package.conf.yaml").value_or("").find("name: agent_download"),
              std::string::npos);
    EXPECT_NE(kit::fsx::ReadFile(Static() + "/runtime/deps.yaml")
                  .value_or("")
                  .find("- {name: agent_download, version: 1.0.0}\n"),
              std::string::npos);
    // Every component of the layout is placed under its group.
    for (const auto& component : started->components()) {
      bool found = false;
      for (const auto& sample : tools::repository::SamplePackages()) {
        if (sample.StoredName() != component.name()) continue;
        found = found || fs::is_regular_file(Static() + "/" + sample.group + "/" + component.name() + "/" +
                                             component.name() + ".tar.gz");
      }
      EXPECT_TRUE(found) << component.name();
    }
  }

  // An upgrade of the bundle, on a root whose static directory is gone.
  SetEdition("plenar");
  fs::remove_all(Static());
  repo_->ClearLog();
  const std::string upgrade = NewOnlineRun(message::Creator::upgrade);
  auto started = StartDownloads(upgrade, {{"agent_download", "1.0.0"}});
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_EQ(PollUntilSettled(upgrade, started->downloaderid()).status(), 0);
  EXPECT_EQ(Seen("GET", "/download/pkgs/agent_download/1\\.0\\.0/agent_download\\.tar\\.gz"), 1u);
  EXPECT_EQ(kit::fsx::ReadFile(Static() + "/runtime/deps.yaml").value_or(""),
            "- {name: agent_download, version: 1.0.0}\n");
}

TEST_F(RepositoryServiceTest, AFailedDownloadIsRetriedAndTheDepsFilesAreWrittenOnce) {
  repo_->AddFault({{"path", ".*/mysql\\.tar\\.gz"}, {"status", 404}, {"times", 1}});
  const std::string id = NewOnlineRun(message::Creator::install);
  SubmitOneHost();
  auto started = StartDownloads(id);
  ASSERT_TRUE(started) << started.error().Text();

  auto failed = PollUntilSettled(id, started->downloaderid());
  EXPECT_EQ(failed.status(), 1);
  for (const auto& c : failed.components()) {
    SCOPED_TRACE(c.name());
    if (c.name() == "mysql") {
      EXPECT_EQ(c.status(), internal::creator::kDownloadFailed);
      EXPECT_EQ(c.msg(), "server returned 404 Not Found");
      EXPECT_LT(c.percent(), 100);
    } else {
      EXPECT_EQ(c.status(), internal::creator::kDownloadDone);
      EXPECT_EQ(c.msg(), "<nil>");
      EXPECT_EQ(c.percent(), 100);
    }
  }
  EXPECT_TRUE(logger_->HasLine("get [component=mysql] download progress error, server returned 404 Not Found"));
  EXPECT_FALSE(fs::exists(Static() + "/runtime-db/deps.yaml"));
  EXPECT_FALSE(fs::exists(Static() + "/runtime/deps.yaml"));

  message::RetryDownloadComponentRequest retry;
  retry.set_creatorid(id);
  retry.set_downloaderid("d-other");
  EXPECT_EQ(svc_->RetryDownloadComponent(ctx_, retry).error().Text(), "other downloader is running");
  retry.set_downloaderid(started->downloaderid());
  for (const char* name : {"mysql", "vesk", "no-such-package"}) {
    retry.mutable_components()->add_components()->set_name(name);
  }
  ASSERT_TRUE(svc_->RetryDownloadComponent(ctx_, retry));
  // The retry works in the background: the failed entry turns pending, then done.
  ASSERT_TRUE(WaitUntil([&] { return Poll(id, started->downloaderid()).status() == 0; }));
  EXPECT_EQ(Seen("GET", ".*/mysql\\.tar\\.gz"), 2u);
  EXPECT_EQ(Seen("GET", ".*/vesk\\.tar\\.gz"), 1u);  // done: not fetched again
  EXPECT_EQ(kit::fsx::ReadFile(Static() + "/runtime-db/deps.yaml").value_or(""),
            "- {name: mongodb, version: 4.2.0}\n- {name: mysql, version: 5.7.3}\n");
  EXPECT_TRUE(fs::is_regular_file(Static() + "/runtime-db/mysql/mysql.tar.gz"));

  // Later polls complete nothing again: the files are not rewritten.
  fs::remove(Static() + "/runtime-db/deps.yaml");
  EXPECT_EQ(Poll(id, started->downloaderid()).status(), 0);
  EXPECT_FALSE(fs::exists(Static() + "/runtime-db/deps.yaml"));
  EXPECT_EQ(svc_->RetryDownloadComponent(ctx_, retry).error().Text(), "downloader is not running");
}

// An archive that arrives damaged (of the right size, from a server whose
// file did not change) fails its check; it is not kept, so the retry fetches
// it whole instead of taking the same bytes again.
TEST_F(RepositoryServiceTest, AnArchiveThatFailsItsCheckIsFetchedAnewAtTheRetry) {
  repo_->AddFault({{"path", ".*/mysql\\.tar\\.gz"}, {"method", "GET"}, {"corrupt", true}, {"times", 1}});
  const std::string id = NewOnlineRun(message::Creator::install);
  SubmitOneHost();
  auto started = StartDownloads(id);
  ASSERT_TRUE(started) << started.error().Text();
  auto failed = PollUntilSettled(id, started->downloaderid());
  ASSERT_EQ(failed.status(), 1);
  for (const auto& c : failed.components()) {
    if (c.name() == "mysql") {
      EXPECT_EQ(c.status(), internal::creator::kDownloadFailed) << c.msg();
    }
  }
  const std::string downloaded = deps_.downloadConfig.download_dir + "/mysql/mysql.tar.gz";
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_FALSE(fs::exists(internal::download::ValidatorPath(downloaded)));

  message::RetryDownloadComponentRequest retry;
  retry.set_creatorid(id);
  retry.set_downloaderid(started->downloaderid());
  retry.mutable_components()->add_components()->set_name("mysql");
  repo_->ClearLog();
  ASSERT_TRUE(svc_->RetryDownloadComponent(ctx_, retry));
  // The mysql entry of the downloader's progress.
  auto mysql = [&] {
    const auto reply = Poll(id, started->downloaderid());
    for (const auto& c : reply.components()) {
      if (c.name() == "mysql") return c;
    }
    return message::ComponentDownloadProgress();
  };
  // The retry has asked the repository (so its entry was reset before) and
  // ended; the entry is read only after the request was seen.
  bool asked = false;
  ASSERT_TRUE(WaitUntil([&] {
    asked = asked || Seen("HEAD", ".*/mysql\\.tar\\.gz") + Seen("GET", ".*/mysql\\.tar\\.gz") > 0;
    if (!asked) return false;
    const int status = mysql().status();
    return status != internal::creator::kDownloadPending && status != internal::creator::kDownloadRunning;
  }));
  EXPECT_EQ(mysql().status(), internal::creator::kDownloadDone) << mysql().msg();
  // Fetched whole: no range of the damaged bytes.
  ASSERT_EQ(Seen("GET", ".*/mysql\\.tar\\.gz"), 1u);
  for (const Json& e : repo_->Log()) {
    if (e["method"] == "GET") {
      EXPECT_FALSE(e["headers"].contains("Range")) << e.dump();
    }
  }
  EXPECT_TRUE(fs::is_regular_file(Static() + "/runtime-db/mysql/mysql.tar.gz"));
  // Nothing of a placed package stays in the download directory.
  EXPECT_FALSE(fs::exists(internal::download::ValidatorPath(downloaded)));
}

// An offline package taken in before the run's downloader is completed would
// take the package groups from under it: its completion could then not write
// deps.yaml, and every poll would fail. The intake is refused until then.
TEST_F(RepositoryServiceTest, AnOfflineIntakeWaitsForTheDownloaderToBeCompleted) {
  const std::string id = NewOnlineRun(message::Creator::install);
  SubmitOneHost();
  auto started = StartDownloads(id);
  ASSERT_TRUE(started) << started.error().Text();
  // Every package is in place; only the next poll completes the downloader.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : state_->GetDownloadProgress()) {
      if (p.Status != internal::creator::kDownloadDone) return false;
    }
    return true;
  }));

  deps_.config.offline_pkg_path = dir_.path + "/offline_pkg";
  deps_.config.offline_tmp = dir_.path + "/offline_tmp";
  svc_ = Service(deps_);
  const std::string pkg = dir_.path + "/upload.tar.gz";
  tests::testing::WriteTarGz(pkg, {{"top/", tests::testing::TarEntry::kDir},
                                   {"top/merx_file", tests::testing::TarEntry::kFile, R"({"is_install":true})"},
                                   {"top/static/", tests::testing::TarEntry::kDir}});
  auto upload = [&] {
    const fs::path here = fs::current_path();
    fs::current_path(dir_.path);  // the package lands in the working directory
    auto r = svc_->UploadOfflinePkg(ctx_, {}, {"pkg.tar.gz", "application/gzip", pkg});
    fs::current_path(here);
    return r;
  };
  auto refused = upload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[100001]ERR_FAILED_PRECONDITION: other downloader is running");
  EXPECT_EQ(Poll(id, started->downloaderid()).status(), 0);
  EXPECT_TRUE(fs::exists(Static() + "/runtime-db/deps.yaml"));

  auto taken = upload();
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_FALSE(fs::exists(Static() + "/runtime-db")) << "the package's groups replaced the downloaded ones";
}

// The repository counts the downloads it answers at once. With a limit of
// three, downloads are held at the server until three run together (so the
// bound is reached however slowly threads start) and never more; a limit of
// 0 or -1 runs one at a time, each download slowed so that any overlap would
// show.
TEST_F(RepositoryServiceTest, TheRepositoryNeverSeesMoreDownloadsThanTheLimit) {
  struct Case {
    int limit;
    int most;
  };
  for (const Case& c : {Case{3, 3}, Case{0, 1}, Case{-1, 1}}) {
    SCOPED_TRACE(c.limit);
    SetDownloadLimit(c.limit);
    repo_->ClearFaults();
    const std::string id = NewOnlineRun(message::Creator::install);
    SubmitOneHost();
    // Set after the layouts were fetched: only the packages count.
    if (c.most > 1) {
      repo_->HoldDownloadsUntil(c.most);
    } else {
      repo_->HoldDownloadsUntil(0);
      repo_->AddFault({{"path", "/download/pkgs/.*"}, {"throttle", 2000}});
    }
    auto started = StartDownloads(id);
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_GT(started->components_size(), c.most);
    ASSERT_EQ(PollUntilSettled(id, started->downloaderid()).status(), 0) << repo_->Downloads().dump();
    EXPECT_EQ(repo_->Downloads()["max_in_flight"], c.most);
  }
}

// The customer record of a finished installation is made by the first poll
// that sees the deployment done, once successfully per run; the repository
// refusing a second record of the same organisation counts as made; a failed
// creation is logged and tried again at the next poll, and polls at the same
// time make at most one request.
TEST_F(RepositoryServiceTest, TheCustomerRecordOfAFinishedInstallationIsMadeOncePerRun) {
  const std::string kCreate = "/cmdb_resource/object/CUSTOMER/instance";
  auto finishedRun = [&] {
    const std::string id = NewOnlineRun(message::Creator::install);
    SubmitOneHost();
    const int runs = run_->runs.load();
    message::CreateRunnerRequest runner;
    runner.set_creatorid(id);
    auto started = svc_->CreateRunner(ctx_, runner);
    EXPECT_TRUE(started) << started.error().Text();
    // The run counts its start before it ends the record: the status is waited for.
    EXPECT_TRUE(WaitUntil([&] { return control_->GetProgress()->Status == deploy::kStatusDone; }));
    EXPECT_EQ(run_->runs.load(), runs + 1);
    return id;
  };
  auto poll = [&](const std::string& id) {
    message::GetRunnerProgressRequest req;
    req.set_creatorid(id);
    auto reply = svc_->GetRunnerProgress(ctx_, req);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->progress().status(), 0);
  };

  const std::string first = finishedRun();
  const int64_t org = storage_->GetOrg().value_or(0);
  for (int i = 0; i < 3; ++i) poll(first);
  EXPECT_EQ(Seen("POST", kCreate), 1u);
  Json customers = repo_->State()["CUSTOMER"];
  ASSERT_EQ(customers.size(), 1u) << customers.dump();
  EXPECT_EQ(customers[0]["ORG"], std::to_string(org));
  EXPECT_EQ(customers[0]["version"], "plenar");

  // The next run of the same organisation: the repository says it exists.
  const std::string second = finishedRun();
  poll(second);
  poll(second);
  EXPECT_EQ(Seen("POST", kCreate), 2u);
  EXPECT_EQ(repo_->State()["CUSTOMER"].size(), 1u);
  EXPECT_FALSE(logger_->HasPrefix("report customer info fail"));

  // One transient failure: logged, and made at the next poll.
  repo_->AddFault(
      {{"path", ".*CUSTOMER.*"}, {"method", "POST"}, {"status", 503}, {"body", "unavailable"}, {"times", 1}});
  const std::string third = finishedRun();
  poll(third);
  EXPECT_EQ(Seen("POST", kCreate), 3u);
  EXPECT_TRUE(logger_->HasPrefix("report customer info fail"));
  poll(third);
  poll(third);
  poll(third);
  EXPECT_EQ(Seen("POST", kCreate), 4u) << "tried again once, then made";

  // A poll while another's report is held by the repository makes no request
  // of its own; once that report has failed, the next poll tries again.
  repo_->AddFault({{"path", ".*CUSTOMER.*"},
                   {"method", "POST"},
                   {"status", 503},
                   {"body", "unavailable"},
                   {"delay_ms", 2000},
                   {"times", 1}});
  const std::string fourth = finishedRun();
  {
    std::jthread held([&] { poll(fourth); });
    ASSERT_TRUE(WaitUntil([&] { return Seen("POST", kCreate) == 5u; }));
    poll(fourth);
    EXPECT_EQ(Seen("POST", kCreate), 5u);
  }
  poll(fourth);
  poll(fourth);
  EXPECT_EQ(Seen("POST", kCreate), 6u);
}

}  // namespace
}  // namespace creator
