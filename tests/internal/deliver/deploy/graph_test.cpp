/*
 * Tests DependencyGraph. These are the cases: adding nodes by name, version checks in
 * JudgeDependency that run only while the version-dependencies feature is on, explicit and
 * service-based edges, addDependencies reading package rows filtered by edition, and
 * BuildDispatcher adding fixed edges and joining the failures of several packages into one 400
 * error. The fixture rebuilds the graph whenever the edition or the switch changes, re-adding the
 * old graph's nodes.
 */
#include "internal/deliver/deploy/graph.h"

#include <gtest/gtest.h>

#include "internal/deliver/deploy/package_dependencies.h"
#include "internal/edition/edition.h"
#include "kit/gerr/api_status.h"

namespace internal::deliver::deploy {
namespace {

using worker::Dependency;
using worker::Package;
using worker::Packages;
using worker::StartDependency;

// A graph of the plenar edition with the feature switch off; Switch and
// SetEdition carry its nodes over to a graph of the changed edition.
class GraphTest : public ::testing::Test {
 protected:
  // Replaces the whole feature list with this one switch, then rebuilds the graph.
  void Switch(bool on) {
    edition_.CurrentFeatures = {{std::string(edition::kFeatureVersionDependencies), on}};
    Regraph();
  }
  void SetEdition(std::string name) {
    edition_.CurrentEdition = std::move(name);
    Regraph();
  }
  // The edition is fixed when the graph is built, so a change needs a new graph. Each existing
  // node is added to it again.
  void Regraph() {
    DependencyGraph next(slog::NewNop(), edition_);
    for (const auto& [name, node] : graph.GetComponentMap()) next.AddComponent(node);
    graph = std::move(next);
  }

  void Node(const std::string& name, const std::string& version, std::string group = "g",
            std::vector<std::string> services = {}) {
    auto c = std::make_shared<Component>();
    c->ComponentName = name;
    c->ComponentGroup = std::move(group);
    c->Version = version;
    c->ServiceNames = std::move(services);
    graph.AddComponent(c);
  }
  // Dependency names in stored order. at() throws if the node does not exist.
  std::vector<std::string> DepsOf(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& d : graph.GetComponentMap().at(name)->Dependencies) out.push_back(d.ComponentName);
    return out;
  }

  edition::Edition edition_{.CurrentEdition = "plenar",
                            .CurrentFeatures = {{std::string(edition::kFeatureVersionDependencies), false}}};
  DependencyGraph graph{slog::NewNop(), edition_};
};

// "" means success, otherwise the error text.
std::string Text(const kit::gerr::Result<void>& r) { return r ? "" : r.error().Text(); }

// With the switch on: db 2.0.0 meets ">=1.0, <3" but not "~1.2". lib's two-part "1.2" meets
// ">=1.2.0". A blank version fails only when a constraint is given, and a stray term such as
// "what" is rejected as improper. Missing source and target nodes give different codes.
TEST_F(GraphTest, JudgeDependencyTexts) {
  Node("app", "1.0.0");
  Node("db", "2.0.0");
  Node("lib", "1.2");
  Node("blank", "");
  struct Row {
    const char* src;
    const char* dst;
    const char* constraint;
    std::string want;  // "" for success
  };
  const Row rows[] = {
      {"app", "db", "", ""},
      {"app", "db", ">=1.0, <3", ""},
      {"app", "lib", ">=1.2.0", ""},
      {"app", "db", "~1.2",
       "[100001]ERR_FAILED_PRECONDITION: 组件依赖不满足定义，组件app(1.0.0) 依赖 组件db，依赖版本：~1.2, "
       "实际版本：2.0.0"},
      {"app", "missing", ">=1", "[100011]ERR_INTERNAL: 组件依赖不满足定义，组件app(1.0.0）依赖的包(missing)不存在"},
      {"ghost", "db", ">=1", "[100011]ERR_INTERNAL: src component ghost not found"},
      {"app", "blank", ">=1", "Invalid Semantic Version"},
      {"app", "blank", "", ""},
      {"app", "db", ">=1, what", "improper constraint: what"},
  };
  Switch(true);
  for (const Row& r : rows) {
    EXPECT_EQ(Text(graph.JudgeDependency(r.src, r.dst, r.constraint)), r.want) << r.src << "->" << r.dst;
  }
  // With the switch off nothing is checked.
  Switch(false);
  // With the switch off, every row succeeds, even the ones that name missing nodes.
  for (const Row& r : rows) EXPECT_EQ(Text(graph.JudgeDependency(r.src, r.dst, r.constraint)), "");
}

// Adding the same pair twice keeps one edge. With the switch off, missing nodes are reported by
// the existence check. With it on, the version check runs first, so a missing target gets the
// judge's message instead.
TEST_F(GraphTest, AddDependencyChecksThenAddsOneEdge) {
  Node("app", "1.0.0");
  Node("db", "2.0.0");
  ASSERT_EQ(Text(graph.AddDependency("app", "db", ">=2")), "");
  ASSERT_EQ(Text(graph.AddDependency("app", "db", "")), "");
  EXPECT_EQ(DepsOf("app"), std::vector<std::string>{"db"});
  EXPECT_EQ(Text(graph.AddDependency("ghost", "db", "")), "[100011]ERR_INTERNAL: src component ghost not found");
  EXPECT_EQ(Text(graph.AddDependency("app", "ghost", "")), "[100011]ERR_INTERNAL: dst component ghost not found");
  // With the switch on the check comes first and speaks for a missing target.
  Switch(true);
  EXPECT_EQ(
      Text(graph.AddDependency("app", "db", "<2")),
      "[100001]ERR_FAILED_PRECONDITION: 组件依赖不满足定义，组件app(1.0.0) 依赖 组件db，依赖版本：<2, 实际版本：2.0.0");
  EXPECT_EQ(Text(graph.AddDependency("app", "ghost", "")),
            "[100011]ERR_INTERNAL: 组件依赖不满足定义，组件app(1.0.0）依赖的包(ghost)不存在");
}

// The target is found through its owner's ServiceNames. Two services of the same owner still give
// a single edge to mysql.
TEST_F(GraphTest, AddStartDependencyFindsTheServiceOwner) {
  Node("app", "1");
  Node("mysql", "5", "g", {"mysql", "data.mysql"});
  ASSERT_EQ(Text(graph.AddStartDependency("app", "data.mysql")), "");
  ASSERT_EQ(Text(graph.AddStartDependency("app", "mysql")), "");
  EXPECT_EQ(DepsOf("app"), std::vector<std::string>{"mysql"});
  EXPECT_EQ(Text(graph.AddStartDependency("app", "redis")), "[100011]ERR_INTERNAL: dst component redis not found");
  EXPECT_EQ(Text(graph.AddStartDependency("ghost", "mysql")), "[100011]ERR_INTERNAL: src component ghost not found");
}

// A second node with the same name replaces the first, so the count stays at one.
TEST_F(GraphTest, AddComponentReplacesByName) {
  Node("app", "1");
  Node("app", "2");
  EXPECT_EQ(graph.Size(), 1u);
  EXPECT_TRUE(graph.HasComponent("app"));
  EXPECT_FALSE(graph.HasComponent("db"));
  EXPECT_EQ(graph.GetComponentMap().at("app")->Version, "2");
}

std::shared_ptr<Package> Pkg(std::string name, std::vector<Dependency> deps = {},
                             std::vector<StartDependency> starts = {}) {
  auto p = std::make_shared<Package>();
  p->Name = std::move(name);
  p->Dependencies = std::move(deps);
  p->StartDependencies = std::move(starts);
  return p;
}

// Rows default to applying only to the plenar edition.
Dependency Dep(std::string name, bool local, std::string version = "", std::vector<std::string> editions = {"plenar"}) {
  Dependency d;
  d.Name = std::move(name);
  d.LocalDeploy = local;
  d.Version = std::move(version);
  d.Editions = std::move(editions);
  return d;
}

// Switch off and not local: the missing target is ignored. Off and local: the existence check
// reports it. Switch on: the judge reports it whatever the local flag says. deploy_init exists in
// each graph, so the fixed edge does not fail first.
TEST_F(GraphTest, MissingTargetsBySwitchAndLocalDeploy) {
  struct Row {
    bool on, local;
    std::string want;
  };
  const Row rows[] = {
      {false, false, ""},
      {false, true, "[100011]ERR_INTERNAL: dst component ghost not found"},
      {true, false, "[100011]ERR_INTERNAL: 组件依赖不满足定义，组件app(1.0.0）依赖的包(ghost)不存在"},
      {true, true, "[100011]ERR_INTERNAL: 组件依赖不满足定义，组件app(1.0.0）依赖的包(ghost)不存在"},
  };
  for (const Row& r : rows) {
    Switch(r.on);
    DependencyGraph g(slog::NewNop(), edition_);
    for (const char* n : {"deploy_init", "app"}) {
      auto c = std::make_shared<Component>();
      c->ComponentName = n;
      c->Version = "1.0.0";
      g.AddComponent(c);
    }
    EXPECT_EQ(Text(addDependencies(g, *Pkg("app", {Dep("ghost", r.local)}))), r.want) << r.on << r.local;
  }
}

// Under plenar, the kavro rows for db, ghost and nobody are skipped. The cache row and the start
// dependency on cache-svc both lead to cache, which is stored once, and the fixed deploy_init edge
// comes after. Under kavro, the ghost row applies and its missing target is reported.
TEST_F(GraphTest, RowsOfOtherEditionsAreSkipped) {
  Node("deploy_init", "");
  Node("app", "1");
  Node("db", "1");
  Node("cache", "1", "g", {"cache-svc"});
  auto pkg = Pkg("app", {Dep("db", true, "", {"kavro"}), Dep("ghost", true, "", {"kavro"}), Dep("cache", true)},
                 {StartDependency{"cache-svc", {"plenar"}}, StartDependency{"nobody", {"kavro"}}});
  ASSERT_EQ(Text(addDependencies(graph, *pkg)), "");
  EXPECT_EQ(DepsOf("app"), (std::vector<std::string>{"cache", "deploy_init"}));

  SetEdition("kavro");
  EXPECT_EQ(Text(addDependencies(graph, *pkg)), "[100011]ERR_INTERNAL: dst component ghost not found");
}

// The packages python_linux and console-private lead to edges on the nodes python and console. The
// fixed edges are: deploy_init waits for python and vantadmin, vantadmin waits for python, and
// console waits for python and deploy_init. This forces the first three hand-outs.
TEST_F(GraphTest, FixedEdgesOrderPythonVantadminDeployInitThenTheRest) {
  Packages pkgs{Pkg("deploy_init"), Pkg("python_linux"), Pkg("vantadmin"), Pkg("console-private"), Pkg("app")};
  for (const char* n : {"deploy_init", "python", "vantadmin", "console", "app"}) Node(n, "1.0.0");
  auto d = BuildDispatcher(graph, pkgs);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(DepsOf("deploy_init"), (std::vector<std::string>{"python", "vantadmin"}));
  EXPECT_EQ(DepsOf("python"), std::vector<std::string>{});
  EXPECT_EQ(DepsOf("vantadmin"), std::vector<std::string>{"python"});
  EXPECT_EQ(DepsOf("console"), (std::vector<std::string>{"python", "deploy_init"}));

  std::vector<std::string> order;
  // Each component is marked done as soon as it is handed out, and the loop stops at the first
  // null.
  for (;;) {
    auto next = (*d)->NextComponent("g");
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    if (!*next) break;
    order.push_back((*next)->ComponentName);
    (*d)->SetDone((*next)->ComponentName);
  }
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "python");
  EXPECT_EQ(order[1], "vantadmin");
  EXPECT_EQ(order[2], "deploy_init");
}

// Without deploy_init, the package's edge to it has no target. Once python exists, the error names
// deploy_init as a source instead, so an edge from deploy_init to python is attempted before app's
// own edge.
TEST_F(GraphTest, WithoutDeployInitTheFixedEdgeNamesIt) {
  Node("app", "1");
  EXPECT_EQ(Text(addDependencies(graph, *Pkg("app"))), "[100011]ERR_INTERNAL: dst component deploy_init not found");
  Node("python", "3");
  EXPECT_EQ(Text(addDependencies(graph, *Pkg("app"))), "[100011]ERR_INTERNAL: src component deploy_init not found");
}

// a's ">=2" fails against b 1.0.0, and c's service svc has no owner. The caller's prefix
// "earlier\n" becomes the first line with the precondition code, each failure follows on its own
// newline-terminated line, and the joined error has status 400.
TEST_F(GraphTest, FailuresOfSeveralPackagesBecomeOneError) {
  for (const char* n : {"deploy_init", "a", "b", "c"}) Node(n, "1.0.0");
  Switch(true);
  Packages pkgs{Pkg("a", {Dep("b", true, ">=2")}), Pkg("b"), Pkg("c", {}, {StartDependency{"svc", {"plenar"}}})};
  auto d = BuildDispatcher(graph, pkgs, "earlier\n");
  ASSERT_FALSE(d.has_value());
  ASSERT_NE(d.error().AsApiStatus(), nullptr);
  EXPECT_EQ(d.error().AsApiStatus()->Status(), 400);
  EXPECT_EQ(
      d.error().Text(),
      "[100001]ERR_FAILED_PRECONDITION: earlier\n"
      "[100001]ERR_FAILED_PRECONDITION: 组件依赖不满足定义，组件a(1.0.0) 依赖 组件b，依赖版本：>=2, 实际版本：1.0.0\n"
      "[100011]ERR_INTERNAL: dst component svc not found\n");
}

}  // namespace
}  // namespace internal::deliver::deploy
