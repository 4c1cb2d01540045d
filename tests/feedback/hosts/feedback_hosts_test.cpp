// GET /feedback/collect end to end on two namespace SSH hosts: the gatherer
// runs the shipped worker script's collect on each host, the hosts post their
// inventories back to POST /api/v1/deploy_version of the same engine (while the feedback request
// waits), and the reply carries every host's packages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "creator/creator_controller.h"
#include "feedback/feedback_controller.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "kit/fsx/fsx.h"
#include "kit/http/engine.h"
#include "slog/context/context.h"
#include "tests/testing/host_configs.h"
#include "tests/testing/hosts_test_suite.h"
#include "tests/testing/installed_packages.h"
#include "tests/testing/serving.h"
#include "tests/testing/temp_dir.h"
#include "tools/fakes/recording_service.h"

namespace feedback {
namespace {

namespace deploy = internal::deliver::deploy;

// POST /api/v1/deploy_version as the creator service takes it: the host's packages go to the
// gatherer. Every other operation is recorded only.
class ReportingService : public tools::fakes::RecordingService {
 public:
  // The gatherer is the same one feedbackService reads, so packages reported here are what the
  // feedback request collects.
  explicit ReportingService(std::shared_ptr<deploy::Gather> gather) : gather_(std::move(gather)) {}
  // Set by the test thread and read while requests are being served, hence atomic.
  std::atomic<bool> refuse_ = false;
  kit::gerr::Result<void> DeployVersion(const creator::Context& ctx,
                                        const message::DeployVersionRequest& req) override {
    (void)RecordingService::DeployVersion(ctx, req);
    // A refused report fails the host's collect, which the second test relies on to fail the
    // gather.
    if (refuse_) return kit::gerr::Fail("report refused");
    deploy::worker::Packages pkgs;
    // Only name, version and install path of each reported package are carried over into the
    // worker's Package.
    for (const auto& p : req.deployversion().data().all_pkg()) {
      auto pkg = std::make_shared<deploy::worker::Package>();
      pkg->Name = p.name();
      pkg->Version = p.version();
      pkg->InstallPath = p.install_path();
      pkgs.push_back(pkg);
    }
    // Stored under the ip the report names, which the detail keys later use.
    gather_->SetClientPackages(req.deployversion().ip(), std::move(pkgs));
    return {};
  }

 private:
  std::shared_ptr<deploy::Gather> gather_;
};

class FeedbackHostsTest : public tests::testing::HostsTestSuite<FeedbackHostsTest> {
 protected:
  void SetUp() override {
    HostsTestSuite::SetUp();
    // Nothing below can run if the base suite's setup already failed fatally.
    if (HasFatalFailure()) return;
    // MERIX_SOURCE_DIR locates the shipped scripts and tools; without it both paths are relative
    // to the working directory.
    const char* src = std::getenv("MERIX_SOURCE_DIR");
    deploy::worker::PathConfig path;
    path.RemoteMerxDir = hosts_->RemoteMerxDir();
    path.ScriptsDir = std::string(src ? src : ".") + "/scripts";
    path.ToolsDir = std::string(src ? src : ".") + "/tools";
    path.StaticDir = tmp_.File("static");
    path.DataDir = tmp_.File("data");

    internal::storage::HostConfig hosts;
    // The hosts' settings go into the storage that the worker and the gatherer are both given.
    hosts.HostConfigList = tests::testing::KeyAndPasswordHosts(*hosts_);
    ASSERT_TRUE(storage_->SaveHostConfig(hosts));
    // Org 12345 is what the event id and the org member are checked against later.
    ASSERT_TRUE(storage_->SetOrg(12345));
    for (const auto& h : hosts_->Hosts()) {
      // Clearing each host's installed-package record first keeps packages from earlier runs out
      // of the inventory.
      std::filesystem::remove_all(h.OnMachine("/usr/local/vantrel/.merx-installed.json"));
    }
    // Two packages on host 0 and one on host 1 give the three detail keys the first test expects.
    Install(0, {{"mysql", "5.7.1"}, {"python", "3.9.0"}});
    Install(1, {{"redis", "6.0.0"}});

    // Bound here but started only after both controllers have registered their routes, so no
    // request arrives before they exist.
    serving_.emplace(engine_, tests::testing::Serving::BindOnly{});
    port_ = serving_->Port();
    auto wrk = std::make_shared<deploy::worker::SshWorker>(
        path, port_, slog::NewNop(), storage_,
        std::make_shared<deploy::worker::InitEnv>("127.0.0.1",
                                                  internal::command::ClientOptions{hosts_->KnownHostsFile()}));
    auto gather = deploy::NewGather(wrk, slog::NewNop(), storage_);
    service_ = std::make_shared<ReportingService>(gather);
    creator_ = std::make_unique<creator::CreatorController>(slog::NewNop(), service_);
    // The action lambda always returns "install", so the reply's install flag is true.
    feedback_ = std::make_unique<FeedbackController>(
        slog::NewNop(), std::make_shared<feedbackService>(gather, slog::NewNop(), storage_, [] { return "install"; }));
    // Runs before each handler and gives the request context a no-op logger.
    engine_.Use([](kit::http::Exchange& ex, const kit::http::Next& next) {
      ex.ctx = slog::context::WithLogger(ex.ctx, slog::NewNop());
      next(ex);
    });
    creator_->Register(engine_);
    feedback_->Register(engine_);
    serving_->Start();
  }
  // Stops the server before the fixture's controllers, engine and storage are destroyed.
  void TearDown() override { serving_.reset(); }

  void Install(size_t host, const std::vector<std::pair<std::string, std::string>>& pkgs) {
    ASSERT_TRUE(tests::testing::InstallPackages(hosts_->Host(host), pkgs));
  }

  tests::testing::TempDir tmp_;
  std::shared_ptr<internal::storage::IStorage> storage_ =
      std::make_shared<internal::storage::FileStorage>(internal::storage::FileStorageConfig{tmp_.path()});
  kit::http::Engine engine_;
  int port_ = 0;
  std::shared_ptr<ReportingService> service_;
  std::unique_ptr<creator::CreatorController> creator_;
  std::unique_ptr<FeedbackController> feedback_;
  std::optional<tests::testing::Serving> serving_;  // bound before the worker is made: it is told the port
};

TEST_F(FeedbackHostsTest, CollectsWhatEveryHostReportsBackThroughDeployVersion) {
  httplib::Client c("127.0.0.1", port_);
  // A long read timeout, since the feedback request waits while both hosts run their collect over
  // SSH and post their reports back.
  c.set_read_timeout(550, 0);
  auto r = c.Get("/feedback/collect");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto reply = nlohmann::ordered_json::parse(r->body);
  const auto& data = reply["data"];
  EXPECT_TRUE(std::regex_match(data["eventId"].get<std::string>(), std::regex(R"(^12345-\d{14}-[A-Za-z0-9]{8}$)")));
  EXPECT_EQ(data["install"], true);
  EXPECT_EQ(data["org"], 12345);
  const std::string ip1 = hosts_->Host(0).ip, ip2 = hosts_->Host(1).ip;
  std::vector<std::string> keys;
  // ordered_json keeps the reply's member order, so this checks that the details keys arrive
  // sorted ascending.
  for (const auto& [key, value] : data["details"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{ip1 + "_mysql", ip1 + "_python", ip2 + "_redis"}));
  EXPECT_EQ(
      data["details"][ip2 + "_redis"].dump(),
      R"({"component":"redis","endTime":0,"eventId":"","fromVersion":"6.0.0","installPath":"/usr/local/vantrel/redis",)"
      R"("ip":")" +
          ip2 + R"(","log":"","org":12345,"startTime":0,"status":"","toVersion":""})");
  // Both hosts came back through POST /api/v1/deploy_version and its validation.
  int reports = 0;
  // Each comparison adds 0 or 1; exactly two reports means one per host.
  for (const auto& call : service_->Calls()) reports += call.op == "DeployVersion";
  EXPECT_EQ(reports, 2);
}

TEST_F(FeedbackHostsTest, AFailedGatherIsAnInternalError) {
  // Refused reports make the hosts' collect fail.
  service_->refuse_ = true;
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(550, 0);
  auto r = c.Get("/feedback/collect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  auto reply = nlohmann::ordered_json::parse(r->body);
  EXPECT_EQ(reply["code"], 100011);
  // Only the prefix is checked, since the cause after it comes from the hosts.
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("收集现网组件状态失败，错误详情：")) << r->body;
}

}  // namespace
}  // namespace feedback
