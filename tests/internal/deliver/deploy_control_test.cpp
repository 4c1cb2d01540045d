#include "internal/deliver/deploy_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>

#include "kit/fsx/fsx.h"
#include "kit/gerr/api_status.h"
#include "tests/internal/deliver/real_cp.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver {
namespace {

namespace fs = std::filesystem;
using tests::testing::FakeGather;
using tests::testing::FakeWorker;

// What the test sees of a run object, kept outside it so that it can be read
// after the control has dropped the run.
struct RunProbe {
  std::optional<kit::gerr::Error> initEnvError, packagesError;
  std::latch release{1};
  std::latch entered{1};  // Deliver has started
  std::atomic<bool> delivering{false}, delivered{false};
  std::atomic<int> deliverCalls{0};
};

// A run object whose Deliver blocks until the test releases it, then touches
// its own members (a run freed too early shows up under AddressSanitizer).
class FakeRun : public deploy::Interface {
 public:
  explicit FakeRun(std::shared_ptr<RunProbe> probe) : probe_(std::move(probe)) {}

  void Deliver(const kit::ctx::Context&, const deploy::worker::Packages& pkgs, const std::vector<std::string>& groups,
               deploy::DeliverCallbackFn callback) override {
    ++probe_->deliverCalls;
    probe_->delivering = true;
    probe_->entered.count_down();
    probe_->release.wait();
    for (const auto& g : groups) (void)callback(g, deploy::NewIndependentDispatcher({}));
    ownState_.assign(pkgs.size(), 'x');
    (void)progress_->SetAction(deploy::kActionFinish);
    probe_->delivered = true;
  }
  kit::gerr::Result<deploy::ExecResults> DeliverCallback(const std::string& group,
                                                         std::shared_ptr<deploy::IDispatcher>) override {
    callbacks_.push_back(group);
    return deploy::ExecResults{};
  }
  std::vector<std::string> DeployGroupsOrders() override { return {"a", "b"}; }
  kit::gerr::Result<void> GenerateClusterLayout(const deploy::worker::Packages&) override { return {}; }
  kit::gerr::Result<deploy::worker::Packages> GetDeployPackages() override {
    if (probe_->packagesError) return std::unexpected(*probe_->packagesError);
    return deploy::worker::Packages{deploy::DeployInitPackage()};
  }
  kit::gerr::Result<deploy::DeliverProgress> GetProgress() override {
    if (!progress_) return deploy::DeliverProgress{"", deploy::kStatusPending, {}, ""};
    return progress_->GetProgress();
  }
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context&) override {
    if (probe_->initEnvError) return std::unexpected(*probe_->initEnvError);
    return {};
  }
  kit::gerr::Result<void> InitPackagesProgress(const deploy::worker::Packages& pkgs) override {
    return progress_->InitPackagesProgress(pkgs);
  }
  void InitProgress() override { progress_ = deploy::NewProgress(slog::NewNop()); }
  void SetDeliverStatusFailed(std::string reason) override {
    if (progress_) progress_->SetDeliverStatusFailed(std::move(reason));
  }
  kit::gerr::Result<void> SetProgress(const kit::ctx::Context&, const std::string&, const std::string&, int,
                                      const std::string&) override {
    return {};
  }

 private:
  std::shared_ptr<RunProbe> probe_;
  std::shared_ptr<deploy::IProgress> progress_;
  std::vector<std::string> callbacks_;
  std::string ownState_;
};

TEST(DeployControlRunTest, PreparationFailuresAreApiErrorsStartNothingAndEndTheRecordFailed) {
  struct Case {
    std::string name;
    bool failEnv;
    int wantStatus;
    std::string wantText;
  };
  const Case cases[] = {
      {"environment", true, 500, "环境检查失败，错误详情:boom"},
      {"packages", false, 400, "获取包列表失败，错误详情:boom"},
  };
  for (const Case& c : cases) {
    auto probe = std::make_shared<RunProbe>();
    (c.failEnv ? probe->initEnvError : probe->packagesError) = kit::gerr::Error("boom");
    DeployControl control;
    control.SetEntity(std::make_shared<FakeRun>(probe));
    auto run = control.Run({});
    ASSERT_FALSE(run) << c.name;
    ASSERT_TRUE(run.error().AsApiStatus()) << c.name;
    EXPECT_EQ(run.error().AsApiStatus()->Status(), c.wantStatus) << c.name;
    EXPECT_NE(run.error().Text().find(c.wantText), std::string::npos) << run.error().Text();
    // The new progress record ends failed and says why: it never stays
    // running, so the run may be retried.
    auto progress = control.GetProgress();
    ASSERT_TRUE(progress) << c.name;
    EXPECT_EQ(progress->Status, deploy::kStatusFailed) << c.name;
    EXPECT_EQ(progress->ToMsg(), "部署失败\n" + c.wantText) << c.name;
    EXPECT_EQ(probe->deliverCalls, 0) << c.name;
  }
}

TEST(DeployControlRunTest, RunReturnsWhileTheTaskDeploysAndTheTaskOutlivesRest) {
  auto probe = std::make_shared<RunProbe>();
  DeployControl control;
  control.SetEntity(std::make_shared<FakeRun>(probe));
  ASSERT_TRUE(control.Run({}));
  probe->entered.wait();
  EXPECT_EQ(control.GetProgress()->Status, deploy::kStatusRunning);

  control.Rest();  // drops the control's reference while the task still runs
  EXPECT_EQ(control.Entity(), nullptr);
  probe->release.count_down();
  control.Wait();  // the control still owns the task
  EXPECT_TRUE(probe->delivered.load());
}

TEST(DeployControlRunTest, WithoutRunObjectProgressIsEmptyAndReportsAreRefused) {
  DeployControl control;
  auto progress = control.GetProgress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Status, deploy::kStatusPending);
  EXPECT_EQ(progress->Action, "");
  EXPECT_FALSE(control.SetProgress({}, "10.0.0.1", "redis", 0, "ok"));
  EXPECT_FALSE(control.Run({}));
  EXPECT_EQ(&DefaultDeployControl(), &DefaultDeployControl());
}

class DeployControlReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "static/deploy_init/conf", "data", "state"}) fs::create_directories(root_ / d);
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "static/deploy_init/vant_env.sample.ini").string(),
                                          "pw={{grafana_password}}\n", 0644));
    path_.ConfDir = (root_ / "conf").string();
    path_.StaticDir = (root_ / "static").string();
    path_.DataDir = (root_ / "data").string();
    store_ = std::make_shared<storage::FileStorage>(storage::FileStorageConfig{(root_ / "state").string()});
    storage::HostConfig hosts;
    hosts.HostConfigList = std::vector<storage::SingleHostConfig>{{"", "10.0.0.1", 22, "root", "password", "", ""}};
    hosts.Master = "10.0.0.1";
    ASSERT_TRUE(store_->SaveHostConfig(hosts));
    ASSERT_TRUE(store_->SetOrg(7));
    worker_ = std::make_shared<FakeWorker>(std::vector<std::string>{"10.0.0.1"}, path_);
  }

  kit::gerr::Result<void> Ready(DeployControl& control) {
    return control.Ready(worker_, store_, slog::NewNop(), true, {}, 2, std::make_shared<FakeGather>(), path_);
  }
  DeployControl Control() {
    return DeployControl(
        [this](bool isInstall, deploy::BaseDeps deps) {
          made_.push_back(isInstall);
          EXPECT_EQ(deps.parallelism, 2);
          return std::make_shared<FakeRun>(std::make_shared<RunProbe>());
        },
        testing::RealCp);
  }

  tests::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  deploy::worker::PathConfig path_;
  std::shared_ptr<storage::FileStorage> store_;
  std::shared_ptr<FakeWorker> worker_;
  std::vector<bool> made_;
};

TEST_F(DeployControlReadyTest, MissingLayoutStopsBeforeIdsWorkerFilesAndRunObject) {
  DeployControl control = Control();
  auto previous = std::make_shared<FakeRun>(std::make_shared<RunProbe>());
  control.SetEntity(previous);
  ASSERT_FALSE(Ready(control));
  EXPECT_EQ(control.Entity(), previous);
  EXPECT_TRUE(made_.empty());
  EXPECT_TRUE(worker_->Calls().empty());
  EXPECT_EQ((*store_->GetHostConfig()->HostConfigList)[0].Id, "");
}

TEST_F(DeployControlReadyTest, StagesSendsWorkerFilesMakesTheRunAndConnects) {
  ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "conf/cluster-1.yaml").string(), "host1: [mongodb, mysql]\n", 0644));
  DeployControl control = Control();
  auto ready = Ready(control);
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(worker_->Calls(), (std::vector<std::string>{"worker files", "ready"}));
  EXPECT_EQ(made_, (std::vector<bool>{true}));
  EXPECT_NE(control.Entity(), nullptr);
  EXPECT_EQ((*store_->GetHostConfig()->HostConfigList)[0].Id, "host1");
  EXPECT_TRUE(fs::exists(root_ / "data/deploy_init/conf/vantrel_hosts.ini"));
}

}  // namespace
}  // namespace internal::deliver
