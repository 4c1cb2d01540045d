/*
 * Compares the two run kinds, installer and updater, over one fixture. It holds a static package
 * tree, a saved host list, a fake worker that records calls, and a fake gatherer that reports what
 * each host has installed. The tests cover each kind's group order and how GetDeployPackages
 * places packages on hosts. The installer places from conf/cluster.yaml, and the updater from the
 * gathered inventory plus new-components rows. They also cover the updater's written layout and
 * what DeliverCallback does after chosen groups, seen through recorded worker calls and an
 * injected sleep.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/deliver/deploy/installer.h"
#include "internal/deliver/deploy/updater.h"
#include "internal/edition/edition.h"
#include "kit/fsx/fsx.h"
#include "kit/gerr/api_status.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy {
namespace {

namespace fs = std::filesystem;

// The saved host list orders these hosts 3, 1, 2, unlike the worker's list. This is how placement
// order shows which list it came from.
const std::string kIp1 = "10.0.0.1", kIp2 = "10.0.0.2", kIp3 = "10.0.0.3";

// An inventory entry at version 1.0.0. Its host comes from the gatherer's map key, not from the
// package.
worker::PackagePtr Installed(const std::string& name, std::vector<worker::Dependency> deps = {}) {
  auto p = std::make_shared<worker::Package>();
  p->Name = name;
  p->Version = "1.0.0";
  p->Dependencies = std::move(deps);
  return p;
}

// A static tree, a host list of three hosts (host-list order 10.0.0.3, 10.0.0.1,
// 10.0.0.2), a fake worker and a fake gatherer.
class RunKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_.StaticDir = (root_ / "static").string();
    path_.ConfDir = (root_ / "conf").string();
    path_.DataDir = (root_ / "data").string();
    fs::create_directories(root_ / "conf");
    // The updater's layout is read back from data/deploy_init/conf/cluster.yaml, so that folder
    // exists from the start.
    fs::create_directories(root_ / "data/deploy_init/conf");
    fs::create_directories(root_ / "state");
    // Six runtime packages. "stranger" is never installed and has no companion row, and "orphan"
    // is paired only with a package no host has.
    Write("static/runtime/deps.yaml",
          "- {name: python_linux, version: 3.0.0}\n- {name: redis, version: 6.0.0}\n- {name: newsvc, version: 1.0.0}\n"
          "- {name: orphan, version: 1.0.0}\n- {name: stranger, version: 1.0.0}\n- {name: single, version: 1.0.0}\n");
    for (const char* p : {"python_linux", "redis", "newsvc", "orphan", "stranger", "single"}) {
      Write(std::string("static/runtime/") + p + "/package.conf.yaml", "service_list: []\n");
    }
    Write("static/logic/deps.yaml", "- {name: api, version: 2.0.0}\n");
    // api declares a dependency on redis, so the tree contains at least one cross-group edge.
    Write("static/logic/api/package.conf.yaml", "dependencies:\n  - {name: redis, local_deploy: true}\n");

    store_ = std::make_shared<storage::FileStorage>(storage::FileStorageConfig{(root_ / "state").string()});
    storage::HostConfig hosts;
    hosts.HostConfigList = std::vector<storage::SingleHostConfig>{
        {"host3", kIp3, 22, "root", "password", "", ""},
        {"host1", kIp1, 22, "root", "password", "", ""},
        {"host2", kIp2, 22, "root", "password", "", ""},
    };
    // Host names and their order come from this saved list. host1 is kIp1, and the list order is
    // kIp3, kIp1, kIp2.
    ASSERT_TRUE(store_->SaveHostConfig(hosts));

    worker_ = std::make_shared<tests::testing::FakeWorker>(std::vector<std::string>{kIp1, kIp2, kIp3}, path_);
    gather_ = std::make_shared<tests::testing::FakeGather>();
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / rel).string(), text, 0644));
  }

  BaseDeps Deps() {
    BaseDeps deps;
    deps.worker = worker_;
    deps.gatherControl = gather_;
    deps.storage = store_;
    deps.newComponentsConfig = newComponents_;
    deps.parallelism = 2;
    // The sleep does not wait. It records only pauses of at least 2 seconds, so the lists compared
    // below contain just the group pauses.
    deps.sleep = [this](std::chrono::milliseconds d) {
      if (d >= std::chrono::seconds(2)) sleeps_.push_back(d);
    };
    return deps;
  }

  // Maps each package name to its hosts. A repeated name keeps the last one seen.
  static std::map<std::string, std::vector<std::string>> Placement(const worker::Packages& pkgs) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& p : pkgs) out[p->Name] = p->IpList;
    return out;
  }

  tests::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  worker::PathConfig path_;
  std::shared_ptr<storage::FileStorage> store_;
  std::shared_ptr<tests::testing::FakeWorker> worker_;
  std::shared_ptr<tests::testing::FakeGather> gather_;
  worker::NewComponentsConfig newComponents_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(RunKindTest, GroupOrdersOfBothKinds) {
  installer inst(Deps());
  updater upd(Deps());
  EXPECT_EQ(inst.DeployGroupsOrders(),
            (std::vector<std::string>{"python", "vantadmin", "deploy_init", "vesk", "runtime", "runtime-db",
                                      "logic-init-db", "logic", "logic-db", "vantrel_init", "install_agent"}));
  // The updater moves logic ahead of logic-init-db and has no install_agent group.
  EXPECT_EQ(upd.DeployGroupsOrders(),
            (std::vector<std::string>{"python", "vantadmin", "deploy_init", "vesk", "runtime", "runtime-db", "logic",
                                      "logic-init-db", "logic-db", "vantrel_init"}));
}

TEST_F(RunKindTest, InstallerPlacesPackagesByTheLayout) {
  // host1 and host2 are names from the host list. notshipped is not in the static tree and is
  // dropped. api lists both hosts in layout order.
  Write("conf/cluster.yaml", "host1: [redis, api, notshipped]\nhost2: [api]\n");
  installer run(Deps());
  auto pkgs = run.GetDeployPackages();
  ASSERT_TRUE(pkgs) << pkgs.error().Text();
  ASSERT_EQ(pkgs->size(), 3u);
  EXPECT_EQ((*pkgs)[0]->Name, "redis");
  EXPECT_EQ((*pkgs)[1]->Name, "api");
  EXPECT_EQ((*pkgs)[2]->Name, "deploy_init");
  EXPECT_EQ((*pkgs)[0]->IpList, (std::vector<std::string>{kIp1}));
  EXPECT_EQ((*pkgs)[1]->IpList, (std::vector<std::string>{kIp1, kIp2}));
  // deploy_init is always appended last, with no hosts and a fixed install path.
  EXPECT_TRUE((*pkgs)[2]->IpList.empty());
  EXPECT_EQ((*pkgs)[2]->InstallPath, "/usr/local/vantrel/deploy_init");
}

TEST_F(RunKindTest, InstallerRefusesALayoutKeyWithoutHost) {
  Write("conf/cluster.yaml", "host1: [redis]\nhost9: [api]\n");
  installer run(Deps());
  auto pkgs = run.GetDeployPackages();
  ASSERT_FALSE(pkgs);
  // host9 is not in the host list, and the error quotes the key pattern rather than the key.
  EXPECT_EQ(pkgs.error().Text(), "cluster.yaml 存在错误: hostN 不合法");

  fs::remove(root_ / "conf/cluster.yaml");
  // Without a layout file the installer also fails.
  EXPECT_FALSE(run.GetDeployPackages());
}

TEST_F(RunKindTest, InstallerCutOverAfterLogicAndPauseAfterLogicDb) {
  installer run(Deps());
  run.InitProgress();
  ComponentMap logic;
  for (const char* name : {"api", "web"}) {
    auto c = std::make_shared<Component>();
    c->ComponentName = name;
    c->InstallPath = std::string("/usr/local/vantrel/") + name;
    c->TarPath = std::string("logic/") + name + "/" + name + ".tar.gz";
    logic[name] = c;
  }
  // After logic, the installer runs the install start postscript once per component, with name,
  // install path and tar path, and does not pause.
  ASSERT_TRUE(run.DeliverCallback("logic", NewIndependentDispatcher(logic)));
  auto posts = worker_->CallsOf("install_start_postscript ");
  // Sorted because the two components may call the worker in either order.
  std::sort(posts.begin(), posts.end());
  EXPECT_EQ(posts, (std::vector<std::string>{"api /usr/local/vantrel/api logic/api/api.tar.gz",
                                             "web /usr/local/vantrel/web logic/web/web.tar.gz"}));
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_TRUE(run.DeliverCallback("logic-db", NewIndependentDispatcher({})));
  // The only pause is 12 seconds, after logic-db. runtime below triggers neither a pause nor
  // postscripts.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(12)}));
  ASSERT_TRUE(run.DeliverCallback("runtime", NewIndependentDispatcher(logic)));
  EXPECT_EQ(worker_->CallsOf("install_start_postscript ").size(), 2u);

  worker_->failDeploy = {{kIp2 + "/api", "postscript broke"}};
  // A deploy failure of api on one host makes the whole logic callback fail.
  EXPECT_FALSE(run.DeliverCallback("logic", NewIndependentDispatcher(logic)));
}

TEST_F(RunKindTest, UpdaterPlacesByInventoryAndCompanions) {
  gather_->inventory = {
      {kIp1, {Installed("python"), Installed("redis")}},
      {kIp2, {Installed("python"), Installed("redis"), Installed("api")}},
      {kIp3, {Installed("python")}},
  };
  newComponents_.Components = {{"newsvc", "redis", "all"},
                               {"single", "python_linux", "one"},
                               {"single", "redis", "one"},
                               {"orphan", "absent", "all"}};
  updater run(Deps());
  auto pkgs = run.GetDeployPackages();
  ASSERT_TRUE(pkgs) << pkgs.error().Text();
  auto placed = Placement(*pkgs);
  // Inventory "python" maps to package python_linux, which is installed everywhere. It is listed
  // in host-list order 3, 1, 2, not the worker's order.
  EXPECT_EQ(placed["python_linux"], (std::vector<std::string>{kIp3, kIp1, kIp2}));  // host-list order
  EXPECT_EQ(placed["redis"], (std::vector<std::string>{kIp1, kIp2}));
  EXPECT_EQ(placed["api"], (std::vector<std::string>{kIp2}));
  EXPECT_EQ(placed["newsvc"], (std::vector<std::string>{kIp1, kIp2}));
  // Both "one" rows name single. The later row, paired with redis, wins, and single goes to the
  // first host in list order that has redis. kIp3 has none, so it is kIp1.
  EXPECT_EQ(placed["single"], (std::vector<std::string>{kIp1}));  // the later row, first host
  EXPECT_FALSE(placed.contains("orphan"));
  EXPECT_FALSE(placed.contains("stranger"));
  EXPECT_EQ(pkgs->back()->Name, "deploy_init");
}

TEST_F(RunKindTest, UpdaterMarksComponentsThatStayAsDone) {
  // python and a logger installed on two hosts stay; only api is upgraded.
  gather_->inventory = {
      {kIp1, {Installed("python"), Installed("logger"), Installed("redis")}},
      {kIp2, {Installed("python"), Installed("logger"), Installed("api")}},
  };
  // With runtime gone only api is shipped. python, logger and redis stay installed.
  fs::remove_all(root_ / "static/runtime");
  updater run(Deps());
  auto pkgs = run.GetDeployPackages();
  ASSERT_TRUE(pkgs) << pkgs.error().Text();
  EXPECT_EQ(Placement(*pkgs).size(), 2u);  // api and deploy_init

  // Nothing waits for python, logger or redis, which stay as they are.
  auto d = run.currentDispatcher();
  ASSERT_TRUE(d);
  // deploy_init is handed out first and must be set done before logic proceeds.
  auto first = d->NextComponent("deploy_init");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->ComponentName, "deploy_init");
  d->SetDone("deploy_init");
  auto api = d->NextComponent("logic");
  ASSERT_TRUE(api && *api);
  EXPECT_EQ((*api)->ComponentName, "api");
  EXPECT_EQ((*api)->ComponentGroup, "logic");
  // After api is handed out, logic and the whole run count as finished. The staying components are
  // already done, so they hold nothing up.
  EXPECT_TRUE(d->IsFinish("logic"));
  EXPECT_TRUE(d->IsFinish(""));
}

TEST_F(RunKindTest, UpdaterCollectsDependencyErrorsOfComponentsThatStay) {
  // monitor stays; the new redis and python break what it declares.
  gather_->inventory = {
      {kIp1,
       {Installed("python"), Installed("redis"),
        Installed("monitor", {worker::NewDependency("redis", false, "~6.0", {}),
                              worker::NewDependency("python", false, "^3.0.0", {})})}},
  };
  Write("static/runtime/deps.yaml", "- {name: redis, version: 7.0.0}\n- {name: python_linux, version: 4.0.0}\n");
  BaseDeps deps = Deps();
  // Version checks of dependencies run only when this edition feature is on.
  deps.edition.CurrentFeatures = {{std::string(edition::kFeatureVersionDependencies), true}};
  updater run(std::move(deps));
  auto pkgs = run.GetDeployPackages();
  ASSERT_FALSE(pkgs);
  const auto& status = pkgs.error().AsApiStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status(), 400);
  // Both broken constraints are gathered into one 400 error, one line each. The installed name
  // python is checked against python_linux's new version 4.0.0.
  EXPECT_NE(pkgs.error().Text().find("组件monitor(1.0.0) 依赖 组件redis，依赖版本：~6.0, 实际版本：7.0.0\n"),
            std::string::npos)
      << pkgs.error().Text();
  EXPECT_NE(pkgs.error().Text().find("组件monitor(1.0.0) 依赖 组件python，依赖版本：^3.0.0, 实际版本：4.0.0\n"),
            std::string::npos)
      << pkgs.error().Text();
}

TEST_F(RunKindTest, UpdaterWritesTheUpgradeLayoutAndResendsWorkerFiles) {
  gather_->inventory = {
      {kIp1, {Installed("python"), Installed("console")}},
      {kIp2, {}},
  };
  auto redis = std::make_shared<worker::Package>();
  redis->Name = "redis";
  redis->IpList = {kIp1, kIp2};
  auto py = std::make_shared<worker::Package>();
  py->Name = "python_linux";
  py->IpList = {kIp1};
  updater run(Deps());
  // host1 keeps what it has (python_linux and console-private, from the installed python and
  // console) plus the shipped packages placed on it. deploy_init does not appear in the layout.
  ASSERT_TRUE(run.GenerateClusterLayout({py, redis, DeployInitPackage()}));
  EXPECT_EQ(kit::fsx::ReadFile((root_ / "data/deploy_init/conf/cluster.yaml").string()).value_or(""),
            R"({"host1":["python_linux","console-private","redis"],"host2":["redis"]})");
  // Writing the layout also resends the worker files, once per call.
  EXPECT_EQ(worker_->CallsOf("worker files").size(), 1u);

  gather_->inventory[kIp3] = {};
  gather_->inventory[kIp2] = {};
  ASSERT_TRUE(run.GenerateClusterLayout({DeployInitPackage()}));
  // With only deploy_init shipped, each host lists just what stays installed. Hosts without
  // packages still appear, with empty lists.
  EXPECT_EQ(kit::fsx::ReadFile((root_ / "data/deploy_init/conf/cluster.yaml").string()).value_or(""),
            R"({"host1":["python_linux","console-private"],"host2":[],"host3":[]})");

  gather_->inventory["10.9.9.9"] = {};
  auto unknown = run.GenerateClusterLayout({});
  ASSERT_FALSE(unknown);
  // An inventory IP with no entry in the host list is a 500 error.
  EXPECT_NE(unknown.error().Text().find("从hostConfig.json里找不到收集上来的IP"), std::string::npos);
  ASSERT_TRUE(unknown.error().AsApiStatus());
  EXPECT_EQ(unknown.error().AsApiStatus()->Status(), 500);
}

TEST_F(RunKindTest, UpdaterPreparationReadsTheHostListOnce) {
  gather_->inventory = {{kIp1, {Installed("python")}}, {kIp2, {}}};
  updater run(Deps());
  auto pkgs = run.GetDeployPackages();
  ASSERT_TRUE(pkgs) << pkgs.error().Text();
  // The layout of the same preparation uses the list GetDeployPackages read.
  fs::remove(root_ / "state" / std::string(storage::kHostConfigFile));
  // The layout reuses the host list that GetDeployPackages read, so removing the file does not
  // affect it.
  ASSERT_TRUE(run.GenerateClusterLayout(*pkgs));
  EXPECT_EQ(kit::fsx::ReadFile((root_ / "data/deploy_init/conf/cluster.yaml").string()).value_or(""),
            R"({"host1":["python_linux"],"host2":[]})");
  // Without a preparation of its own it reads the file, and says it is gone.
  auto again = run.GenerateClusterLayout(*pkgs);
  ASSERT_FALSE(again);
  EXPECT_TRUE(storage::IsNotExist(again.error())) << again.error().Text();
}

TEST_F(RunKindTest, UpdaterCutOverPausesThenRunsUpdatePostscripts) {
  updater run(Deps());
  run.InitProgress();
  auto c = std::make_shared<Component>();
  c->ComponentName = "api";
  ASSERT_TRUE(run.DeliverCallback("logic", NewIndependentDispatcher({{"api", c}})));
  // The updater pauses 5 seconds after logic and then runs the update start postscript for each
  // component.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));
  EXPECT_EQ(worker_->CallsOf("update_start_postscript ").size(), 1u);
  ASSERT_TRUE(run.DeliverCallback("logic-db", NewIndependentDispatcher({{"api", c}})));
  EXPECT_EQ(sleeps_.size(), 1u);
  // After logic-db the updater neither pauses nor runs postscripts, unlike the installer's
  // 12-second pause.
  EXPECT_EQ(worker_->CallsOf("update_start_postscript ").size(), 1u);
}

}  // namespace
}  // namespace internal::deliver::deploy
