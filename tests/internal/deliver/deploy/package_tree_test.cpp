/*
 * Checks how an installer reads the package tree under the static directory, and how
 * addPackageNode turns one package into a dependency-graph node. The fixture points a fake
 * worker's StaticDir at a temporary directory, writes group folders into it, and builds an
 * installer over it. parsePackages takes a list of group names and returns a map keyed by package
 * name, or an error whose text names the file that failed. The graph test needs no files: it
 * builds each node straight from a package struct.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/deliver/deploy/deployment_run.h"
#include "internal/deliver/deploy/installer.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy {
namespace {

namespace fs = std::filesystem;

// Copies the views into a vector. They point at string literals, so they stay valid after the
// initializer list is gone.
std::vector<std::string_view> Groups(std::initializer_list<std::string_view> names) { return names; }

class PackageTreeTest : public ::testing::Test {
 protected:
  // Only StaticDir is set, because parsePackages reads group folders from there. The fake worker
  // gets an empty host list.
  void SetUp() override {
    worker::PathConfig path;
    path.StaticDir = root_.string();
    BaseDeps deps;
    deps.worker = std::make_shared<tests::testing::FakeWorker>(std::vector<std::string>{}, path);
    deps.gatherControl = std::make_shared<tests::testing::FakeGather>();
    run_ = std::make_unique<installer>(std::move(deps));
  }

  // Parent folders are created first so that nested paths such as runtime/redis/ can be written.
  // An ASSERT inside this void helper returns only from the helper, not from the test.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / rel).string(), text, 0644));
  }

  tests::testing::TempDir tmp_;
  // Declared after tmp_, so the temporary directory already exists when root_ is initialised.
  // Reordering these members would read an unconstructed TempDir.
  const fs::path root_ = tmp_.path();
  std::unique_ptr<installer> run_;
};

TEST_F(PackageTreeTest, ReadsPackagesOfGroupsWithDepsFile) {
  Write("runtime/deps.yaml", "- name: redis\n  version: 5.0.1\n- name: console-private\n  version: 2.1.0\n");
  Write("runtime/redis/package.conf.yaml",
        "install_path: /opt/redis\nservice_list:\n  - name: redis\n    port: 6379\n");
  Write("runtime/console-private/package.conf.yaml", "service_list: []\n");
  Write("runtime/unlisted/package.conf.yaml", "install_path: /opt/u\n");
  Write("runtime/notapackage/readme.txt", "x");
  Write("logic/api/package.conf.yaml", "install_path: /opt/api\n");  // no deps.yaml in logic
  Write("logic-db/deps.yaml", "- name: redis\n  version: 6.0.0\n");
  Write("logic-db/redis/package.conf.yaml", "install_path: /opt/redis6\n");

  // "vesk" has no folder and gives no error. "logic" has a package folder but no deps.yaml, and
  // api is expected to be absent from the result. notapackage has no package.conf.yaml and is not
  // a package.
  auto pkgs = run_->parsePackages(Groups({"vesk", "runtime", "logic", "logic-db"}));
  ASSERT_TRUE(pkgs) << pkgs.error().Text();
  std::vector<std::string> names;
  for (const auto& [name, p] : *pkgs) names.push_back(name);
  // The expected order is alphabetical, which iterating the returned map gives.
  EXPECT_EQ(names, (std::vector<std::string>{"console-private", "redis", "unlisted"}));

  // redis appears in runtime (5.0.1) and in logic-db (6.0.0). logic-db comes later in the group
  // list, so its group, version and install path replace the earlier ones.
  const auto& redis = *pkgs->at("redis");  // the later group wins
  EXPECT_EQ(redis.Group, "logic-db");
  EXPECT_EQ(redis.Version, "6.0.0");
  EXPECT_EQ(redis.InstallPath, "/opt/redis6");
  const auto& console = *pkgs->at("console-private");
  // console-private's conf sets no install_path. It still gets this fixed path, which is not built
  // from the package name.
  EXPECT_EQ(console.InstallPath, "/usr/local/vantrel/console");
  EXPECT_EQ(console.Version, "2.1.0");
  EXPECT_EQ(console.Name, "console-private");
  // A folder that has package.conf.yaml but is not listed in deps.yaml is still kept, with an
  // empty version.
  EXPECT_EQ(pkgs->at("unlisted")->Version, "");
}

TEST_F(PackageTreeTest, ReportsBrokenFilesWithTheirTexts) {
  Write("runtime/deps.yaml", "name: [unclosed\n");
  auto broken = run_->parsePackages(Groups({"runtime"}));
  ASSERT_FALSE(broken);
  // rfind(prefix, 0) == 0 is a prefix test. The error names the group and deps.yaml and then
  // carries the parser's own text.
  EXPECT_EQ(broken.error().Text().rfind("Unmarshal group:`runtime` deps.yaml error:", 0), 0u) << broken.error().Text();

  // deps.yaml is made valid again so that the next failure can only come from the package's own
  // conf file, which has its own prefix.
  Write("runtime/deps.yaml", "- name: redis\n  version: 1.0.0\n");
  Write("runtime/redis/package.conf.yaml", "service_list: [unclosed\n");
  auto badConf = run_->parsePackages(Groups({"runtime"}));
  ASSERT_FALSE(badConf);
  EXPECT_EQ(badConf.error().Text().rfind("parse vantrel yaml failed, ", 0), 0u) << badConf.error().Text();
}

TEST(AddComponentTest, MakesNodesWithGroupOverridesAndArchivePaths) {
  struct Case {
    std::string pkg, group;
    std::string wantName, wantGroup, wantTar;
  };
  const Case cases[] = {
      {"grafana_db", "logic-db", "grafana_db", "logic-init-db", "logic-db/grafana_db/grafana_db.tar.gz"},
      {"deploy_db", "logic-db", "deploy_db", "logic-init-db", "logic-db/deploy_db/deploy_db.tar.gz"},
      {"python_linux", "runtime", "python", "python", "runtime/python_linux/python_linux.tar.gz"},
      {"console-private", "logic", "console", "logic", "logic/console-private/console-private.tar.gz"},
      {"vantadmin", "runtime", "vantadmin", "vantadmin", "runtime/vantadmin/vantadmin.tar.gz"},
      {"install_agent", "logic", "install_agent", "install_agent", "logic/install_agent/install_agent.tar.gz"},
      {"redis", "runtime", "redis", "runtime", "runtime/redis/redis.tar.gz"},
      {"deploy_init", "deploy_init", "deploy_init", "deploy_init", "deploy_init"},
  };
  for (const Case& c : cases) {
    // A fresh graph for each case keeps nodes from earlier cases out of the map lookups.
    DependencyGraph graph(slog::NewNop(), edition::Edition{});
    worker::Package pkg;
    pkg.Name = c.pkg;
    pkg.Group = c.group;
    pkg.InstallPath = "/x";
    addPackageNode(graph, pkg);
    // The table shows that nodes are not always named or grouped after the package. The *_db
    // packages in logic-db move to logic-init-db, python_linux becomes python in group python,
    // console-private becomes console, and vantadmin and install_agent become their own groups.
    // deploy_init's TarPath is just its name instead of group/name/name.tar.gz.
    ASSERT_TRUE(graph.GetComponentMap().contains(c.wantName)) << c.pkg;
    const Component& node = *graph.GetComponentMap().at(c.wantName);
    EXPECT_EQ(node.ComponentGroup, c.wantGroup) << c.pkg;
    EXPECT_EQ(node.TarPath, c.wantTar) << c.pkg;
  }

  DependencyGraph graph(slog::NewNop(), edition::Edition{});
  worker::Package mysql;
  mysql.Name = "mysql";
  mysql.Group = "runtime-db";
  mysql.ServiceList = {{"a", 1}, {"b", 2}};
  addPackageNode(graph, mysql);
  // Service names are taken from ServiceList in order, and "data.mysql" is appended for this
  // package in runtime-db.
  EXPECT_EQ(graph.GetComponentMap().at("mysql")->ServiceNames, (std::vector<std::string>{"a", "b", "data.mysql"}));
  // The package returned by DeployInitPackage carries its own install path, and the node keeps it.
  addPackageNode(graph, *DeployInitPackage());
  EXPECT_EQ(graph.GetComponentMap().at("deploy_init")->InstallPath, "/usr/local/vantrel/deploy_init");
}

}  // namespace
}  // namespace internal::deliver::deploy
