/*
 * Builds the run's dependency graph from a package list and turns it into a Dispatcher. Every
 * package becomes a node first, so dependencies can name packages in any order. Then each
 * package's declared, start and default dependencies are added, and all failures are collected
 * into one error. The default edges put python and vantadmin before deploy-init, and deploy-init
 * before every other component.
 */
#include "internal/deliver/deploy/package_dependencies.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/apierrors/apierrors.h"
#include "internal/deliver/deploy/worker/package_groups.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy {

namespace {

using worker::kDeployInit;
// The python and vantadmin group constants, which are also used below as component names.
constexpr std::string_view kPython = worker::kGroupPython;
constexpr std::string_view kVantadmin = worker::kGroupVantadmin;

bool ForRunningEdition(const DependencyGraph& graph, const std::vector<std::string>& editions) {
  // A dependency row counts only when its edition list names the running edition; an empty list
  // counts for no edition.
  return std::ranges::find(editions, graph.RunningEdition().CurrentEdition) != editions.end();
}

}  // namespace

kit::gerr::Result<void> addDependencies(DependencyGraph& graph, const worker::Package& pkg) {
  const std::string src = worker::ComponentName(pkg.Name);
  for (const auto& dep : pkg.Dependencies) {
    if (!ForRunningEdition(graph, dep.Editions)) continue;
    // A dependency not deployed with this run is checked, but nothing waits for it.
    auto added = dep.LocalDeploy ? graph.AddDependency(src, dep.Name, dep.Version)
                                 : graph.JudgeDependency(src, dep.Name, dep.Version);
    if (!added) return added;
  }
  for (const auto& dep : pkg.StartDependencies) {
    if (!ForRunningEdition(graph, dep.Editions)) continue;
    // A start dependency always adds an edge, to the node that offers the named service.
    if (auto added = graph.AddStartDependency(src, dep.Name); !added) return added;
  }
  return addDefaultDependencies(graph, pkg);
}

kit::gerr::Result<void> addDefaultDependencies(DependencyGraph& graph, const worker::Package& pkg) {
  // deploy-init gets its default edges through the calls made for the other packages.
  if (pkg.Name == kDeployInit) return {};
  const std::string name = worker::ComponentName(pkg.Name);
  if (graph.HasComponent(kPython)) {
    // This edge is added again for each package, but AddEdge keeps it once. The deploy-init node
    // must exist, or this call fails.
    if (auto r = graph.AddDependency(kDeployInit, kPython, ""); !r) return r;
    if (name != kPython) {
      if (auto r = graph.AddDependency(name, kPython, ""); !r) return r;
    }
  }
  if (graph.HasComponent(kVantadmin)) {
    if (auto r = graph.AddDependency(kDeployInit, kVantadmin, ""); !r) return r;
  }
  // With python, vantadmin and one other component present, the other component waits for python
  // and deploy-init, vantadmin waits for python, deploy-init waits for python and vantadmin, and
  // python waits for nothing.
  if (name != kPython && name != kVantadmin) return graph.AddDependency(name, kDeployInit, "");
  return {};
}

kit::gerr::Result<std::shared_ptr<Dispatcher>> BuildDispatcher(DependencyGraph& graph, const worker::Packages& pkgs,
                                                               std::string collected) {
  for (const auto& pkg : pkgs) {
    if (!pkg) continue;
    // Errors are appended one per line after whatever `collected` already holds, so every failing
    // package is reported, not just the first.
    if (auto r = addDependencies(graph, *pkg); !r) collected = fmt::format("{}{}\n", collected, r.error().Text());
  }
  // Nothing is dispatched if any package failed.
  if (!collected.empty()) return kit::gerr::Fail(apierrors::NewErrorFailedPreCondition(std::move(collected)));
  // The dispatcher copies the graph's map; the nodes and their edges are shared.
  return NewDispatcher(graph.GetComponentMap());
}

kit::gerr::Result<std::shared_ptr<IDispatcher>> NewRunDispatcher(const worker::Packages& pkgs,
                                                                 const slog::LoggerPtr& logger,
                                                                 const edition::Edition& edition) {
  DependencyGraph graph(logger, edition);
  // Every node exists before any edge is added.
  for (const auto& pkg : pkgs) addPackageNode(graph, *pkg);
  auto dispatcher = BuildDispatcher(graph, pkgs);
  if (!dispatcher) return std::unexpected(dispatcher.error());
  return std::shared_ptr<IDispatcher>(*dispatcher);
}

void addPackageNode(DependencyGraph& graph, const worker::Package& pkg) {
  auto node = std::make_shared<Component>();
  if (pkg.Name == kDeployInit) {
    // deploy-init has fixed fields and no version or services; its tar path is just its name.
    node->ComponentName = kDeployInit;
    node->ComponentGroup = worker::kGroupDeployInit;
    node->InstallPath = worker::kDeployInitInstallPath;
    node->TarPath = kDeployInit;
    graph.AddComponent(node);
    return;
  }
  // Packages deployed in a group of their own, not the one they are stored in.
  static const std::map<std::string_view, std::string_view> kGroupOverride = {
      {"python_linux", worker::kGroupPython},      {"vantadmin", worker::kGroupVantadmin},
      {"vantrel_init", worker::kGroupVantrelInit}, {"install_agent", worker::kGroupInstallAgent},
      {"grafana_db", worker::kGroupLogicInitDb},   {"vant_command_db", worker::kGroupLogicInitDb},
      {"vant_flow_db", worker::kGroupLogicInitDb}, {"deploy_db", worker::kGroupLogicInitDb},
  };
  node->ComponentName = worker::ComponentName(pkg.Name);
  for (const auto& svc : pkg.ServiceList) node->ServiceNames.push_back(svc.Name);
  // mysql also offers this extra service name, so start dependencies on it resolve to the mysql
  // node.
  if (pkg.Name == "mysql") node->ServiceNames.push_back("data.mysql");
  node->Version = pkg.Version;
  node->InstallPath = pkg.InstallPath;
  // The package's stored group, its name and name.tar.gz are joined as a path. The stored group is
  // used even when the deploy group is overridden.
  node->TarPath = kit::path::Join({pkg.Group, pkg.Name, pkg.Name + ".tar.gz"});
  auto over = kGroupOverride.find(pkg.Name);
  node->ComponentGroup = over != kGroupOverride.end() ? std::string(over->second) : pkg.Group;
  graph.AddComponent(node);
}

}  // namespace internal::deliver::deploy
