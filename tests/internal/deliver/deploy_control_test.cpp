/*
 * Checks DeployControl against fake run objects, workers and gatherers. Run must fail with an API
 * status and leave a failed progress record when preparation breaks, must return while the task is
 * still deploying, and must keep that task alive after Rest drops the entity. Ready must check the
 * file layout before it touches ids, the worker or the factory, must stage either the given host
 * list or the stored one, and must pass the parallelism and the edition to each run object it
 * makes. The Ready fixture builds a temp tree holding a one-host store and a worker fake.
 */
#include "internal/deliver/deploy_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "kit/fsx/fsx.h"
#include "kit/gerr/api_status.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/fake_run.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"

namespace internal::deliver {
namespace {

namespace fs = std::filesystem;
using tests::testing::FakeGather;
using tests::testing::FakeRun;
using tests::testing::FakeWorker;

// A run object whose Deliver calls back two groups, and whose every start
// has the init package to deploy.
std::shared_ptr<FakeRun> NewRun(std::shared_ptr<FakeRun::Gate> gate = nullptr) {
  auto run = std::make_shared<FakeRun>();
  run->packages = {deploy::DeployInitPackage()};
  run->groups = {"a", "b"};
  // A gate lets a test hold the run inside Deliver: it waits on entered, then opens the gate to
  // let delivery finish.
  run->gate = std::move(gate);
  return run;
}

TEST(DeployControlRunTest, PreparationFailuresAreApiErrorsStartNothingAndEndTheRecordFailed) {
  struct Case {
    std::string name;
    bool failEnv;
    int wantStatus;
    std::string wantText;
  };
  // The environment failure must map to status 500 and the package-list failure to 400, and each
  // must carry the fake's "boom" text after its own prefix.
  const Case cases[] = {
      {"environment", true, 500, "环境检查失败，错误详情:boom"},
      {"packages", false, 400, "获取包列表失败，错误详情:boom"},
  };
  for (const Case& c : cases) {
    auto fake = NewRun();
    if (c.failEnv) {
      // Only one preparation step is failed per case; packagesError stays unset here.
      fake->initEnv = [] { return kit::gerr::Result<void>(kit::gerr::Fail("boom")); };
    } else {
      fake->packagesError = kit::gerr::Error("boom");
    }
    // Default deps are enough because the entity is set directly and Ready is never called.
    DeployControl control({}, edition::Edition{});
    control.SetEntity(fake);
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
    // The fake counts no run, so a preparation failure never starts the task.
    EXPECT_EQ(fake->runs, 0) << c.name;
  }
}

TEST(DeployControlRunTest, RunReturnsWhileTheTaskDeploysAndTheTaskOutlivesRest) {
  auto gate = std::make_shared<FakeRun::Gate>();
  DeployControl control({}, edition::Edition{});
  control.SetEntity(NewRun(gate));
  ASSERT_TRUE(control.Run({}));
  // Blocks until the task is inside Deliver, which shows that Run returned before delivery ended.
  gate->entered.wait();
  EXPECT_EQ(control.GetProgress()->Status, deploy::kStatusRunning);

  control.Rest();  // drops the control's reference while the task still runs
  EXPECT_EQ(control.Entity(), nullptr);
  gate->Open();
  // Wait joins the task the control kept, even though Entity() is now null; delivered then shows
  // that Deliver finished after the gate opened.
  control.Wait();  // the control still owns the task
  EXPECT_TRUE(gate->delivered.load());
}

TEST(DeployControlRunTest, WithoutRunObjectProgressIsEmptyAndReportsAreRefused) {
  DeployControl control({}, edition::Edition{});
  auto progress = control.GetProgress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Status, deploy::kStatusPending);
  EXPECT_EQ(progress->Action, "");
  // With no entity, a progress report is refused and Run fails rather than starting anything.
  EXPECT_FALSE(control.SetProgress({}, "10.0.0.1", "redis", 0, "ok"));
  EXPECT_FALSE(control.Run({}));
}

class DeployControlReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No cluster yaml is written here, so a test that needs Ready to pass writes
    // conf/cluster-1.yaml itself.
    for (const char* d : {"conf", "static/deploy_init/conf", "data", "state"}) fs::create_directories(root_ / d);
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "static/deploy_init/vant_env.sample.ini").string(),
                                          "pw={{grafana_password}}\n", 0644));
    path_.ConfDir = (root_ / "conf").string();
    path_.StaticDir = (root_ / "static").string();
    path_.DataDir = (root_ / "data").string();
    store_ = std::make_shared<storage::FileStorage>(storage::FileStorageConfig{(root_ / "state").string()});
    storage::HostConfig hosts;
    // The one host starts with an empty id; Ready is expected to fill it from the cluster yaml,
    // where it is host1.
    hosts.HostConfigList = std::vector<storage::SingleHostConfig>{{"", "10.0.0.1", 22, "root", "password", "", ""}};
    hosts.Master = "10.0.0.1";
    ASSERT_TRUE(store_->SaveHostConfig(hosts));
    ASSERT_TRUE(store_->SetOrg(7));
    worker_ = std::make_shared<FakeWorker>(std::vector<std::string>{"10.0.0.1"}, path_);
  }

  kit::gerr::Result<void> Ready(DeployControl& control) { return control.Ready(true, {}); }
  DeployControlDeps Deps() const {
    return {.worker = worker_,
            .storage = store_,
            .gather = std::make_shared<FakeGather>(),
            .logger = slog::NewNop(),
            .parallelism = 2,
            .pathConfig = path_};
  }
  DeployControl Control() {
    return DeployControl(
        Deps(), edition::Edition{},
        [this](bool isInstall, deploy::BaseDeps deps) {
          made_.push_back(isInstall);
          EXPECT_EQ(deps.parallelism, 2);
          return NewRun();
        },
        CpCopy);
  }

  tests::testing::TempDir tmp_;
  // Declared after tmp_ because members are built in declaration order; it reads the temp dir's
  // path.
  const fs::path root_ = tmp_.path();
  deploy::worker::PathConfig path_;
  std::shared_ptr<storage::FileStorage> store_;
  std::shared_ptr<FakeWorker> worker_;
  std::vector<bool> made_;
};

TEST_F(DeployControlReadyTest, MissingLayoutStopsBeforeIdsWorkerFilesAndRunObject) {
  DeployControl control = Control();
  auto previous = NewRun();
  control.SetEntity(previous);
  // With no cluster yaml the layout check fails first, so the earlier entity stays, no run is
  // made, the worker gets no call and the stored id stays empty.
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
  // The worker gets its files before it is readied, in that order.
  EXPECT_EQ(worker_->Calls(), (std::vector<std::string>{"worker files", "ready"}));
  EXPECT_EQ(made_, (std::vector<bool>{true}));
  EXPECT_NE(control.Entity(), nullptr);
  EXPECT_EQ((*store_->GetHostConfig()->HostConfigList)[0].Id, "host1");
  EXPECT_TRUE(fs::exists(root_ / "data/deploy_init/conf/vantrel_hosts.ini"));
}

// A readiness stages the host list it is given (the one just submitted), or
// else the stored one, and connects the hosts of that list as saved, with
// their ids.
TEST_F(DeployControlReadyTest, StagesAndConnectsTheGivenListOrElseTheStoredOne) {
  ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "conf/cluster-1.yaml").string(), "host1: [mongodb, mysql]\n", 0644));
  storage::HostConfig submitted;
  submitted.HostConfigList = std::vector<storage::SingleHostConfig>{{"", "10.0.0.9", 2222, "ops", "password", "", ""}};
  submitted.Master = "10.0.0.9";
  struct Case {
    std::string name;
    std::optional<storage::HostConfig> given;
    std::string wantIp;
  };
  const Case cases[] = {
      {"stored", std::nullopt, "10.0.0.1"}, {"given", submitted, "10.0.0.9"},  // the store still holds 10.0.0.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeployControl control = Control();
    auto ready = c.given ? control.Ready(true, {}, *c.given) : control.Ready(true, {});
    ASSERT_TRUE(ready) << ready.error().Text();
    auto stored = store_->GetHostConfig();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->ClusterSize(), 1u);
    EXPECT_EQ((*stored->HostConfigList)[0].Ip, c.wantIp);
    EXPECT_EQ((*stored->HostConfigList)[0].Id, "host1");
    ASSERT_FALSE(worker_->ReadiedWith().empty());
    // The worker's last host list equals the saved one, id included, so it connects what was
    // stored rather than the raw argument.
    EXPECT_EQ(worker_->ReadiedWith().back(), *stored);
  }
}

// Two readinesses at once, the first overtaken after its staging: both
// connect the list staged last, so the worker ends on the stored list, never
// on the older one.
TEST_F(DeployControlReadyTest, AReadinessOvertakenAfterItsStagingConnectsTheListStagedLast) {
  ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "conf/cluster-1.yaml").string(), "host1: [mongodb, mysql]\n", 0644));
  auto OneHost = [](const std::string& ip) {
    storage::HostConfig hosts;
    hosts.HostConfigList = std::vector<storage::SingleHostConfig>{{"", ip, 22, "root", "password", "", ""}};
    hosts.Master = ip;
    return hosts;
  };
  std::promise<void> overtaken;
  std::shared_future<void> overtakenDone = overtaken.get_future().share();
  std::atomic<int> made{0};
  // The first run object is made between the first staging and its
  // connecting: the second readiness runs whole meanwhile.
  DeployControl control(
      Deps(), edition::Edition{},
      [&](bool, deploy::BaseDeps) {
        // Only the first factory call blocks, so the first readiness stalls after staging until
        // the second has finished.
        if (made++ == 0) overtakenDone.wait();
        return NewRun();
      },
      CpCopy);
  kit::gerr::Result<void> first;
  std::thread firstReadiness([&] { first = control.Ready(true, {}, OneHost("10.0.0.1")); });
  const bool firstStaged = tests::testing::WaitUntil([&] { return made.load() == 1; });
  // If WaitUntil returns false, second becomes a failure, so the second readiness never runs out
  // of order.
  auto second = firstStaged ? control.Ready(true, {}, OneHost("10.0.0.2")) : kit::gerr::Fail("first never staged");
  overtaken.set_value();
  firstReadiness.join();
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(first) << first.error().Text();

  auto stored = store_->GetHostConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Master, "10.0.0.2");
  auto readied = worker_->ReadiedWith();
  ASSERT_EQ(readied.size(), 2u);
  for (const storage::HostConfig& hosts : readied) EXPECT_EQ(hosts, *stored) << "readied with " << hosts.Master;
}

// The control's edition is the one its init bundle names and every run
// object it makes gets.
TEST_F(DeployControlReadyTest, TheControlsEditionReachesTheBundleAndTheRun) {
  ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "conf/cluster-1.yaml").string(), "host1: [mongodb, mysql]\n", 0644));
  // Replaces the fixture's sample so the rendered file holds only the edition placeholder.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "static/deploy_init/vant_env.sample.ini").string(),
                                        "edition={{edition}}\n", 0644));
  const edition::Edition kavro{.CurrentEdition = "kavro",
                               .CurrentFeatures = {{std::string(edition::kFeatureVersionDependencies), true}}};
  std::vector<edition::Edition> given;
  DeployControl control(
      Deps(), kavro,
      [&](bool, deploy::BaseDeps deps) {
        given.push_back(deps.edition);
        return std::make_shared<FakeRun>();
      },
      CpCopy);
  auto ready = Ready(control);
  ASSERT_TRUE(ready) << ready.error().Text();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].CurrentEdition, "kavro");
  EXPECT_TRUE(given[0].FeatureEnabled(edition::kFeatureVersionDependencies));
  // The sample is copied under data/deploy_init with its placeholder filled from the control's
  // edition.
  EXPECT_EQ(kit::fsx::ReadFile((root_ / "data/deploy_init/vant_env.sample.ini").string()).value_or(""),
            "edition=kavro\n");
}

}  // namespace
}  // namespace internal::deliver
