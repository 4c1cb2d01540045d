#include "internal/deliver/deploy/package_dependencies.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/apierrors/apierrors.h"
#include "internal/edition/edition.h"

namespace internal::deliver::deploy {

namespace {

constexpr std::string_view kDeployInit = "deploy_init";
constexpr std::string_view kPython = "python";
constexpr std::string_view kVantadmin = "vantadmin";

bool ForRunningEdition(const std::vector<std::string>& editions) {
  return std::ranges::find(editions, edition::CurrentEdition()) != editions.end();
}

}  // namespace

kit::gerr::Result<void> addDependencies(DependencyGraph& graph, const worker::Package& pkg) {
  const std::string src = worker::ComponentName(pkg.Name);
  for (const auto& dep : pkg.Dependencies) {
    if (!ForRunningEdition(dep.Editions)) continue;
    // A dependency not deployed with this run is checked, but nothing waits for it.
    auto added = dep.LocalDeploy ? graph.AddDependency(src, dep.Name, dep.Version)
                                 : graph.JudgeDependency(src, dep.Name, dep.Version);
    if (!added) return added;
  }
  for (const auto& dep : pkg.StartDependencies) {
    if (!ForRunningEdition(dep.Editions)) continue;
    if (auto added = graph.AddStartDependency(src, dep.Name); !added) return added;
  }
  return addDefaultDependencies(graph, pkg);
}

kit::gerr::Result<void> addDefaultDependencies(DependencyGraph& graph, const worker::Package& pkg) {
  if (pkg.Name == kDeployInit) return {};
  const std::string name = worker::ComponentName(pkg.Name);
  if (graph.HasComponent(kPython)) {
    if (auto r = graph.AddDependency(kDeployInit, kPython, ""); !r) return r;
    if (name != kPython) {
      if (auto r = graph.AddDependency(name, kPython, ""); !r) return r;
    }
  }
  if (graph.HasComponent(kVantadmin)) {
    if (auto r = graph.AddDependency(kDeployInit, kVantadmin, ""); !r) return r;
  }
  if (name != kPython && name != kVantadmin) return graph.AddDependency(name, kDeployInit, "");
  return {};
}

kit::gerr::Result<std::shared_ptr<Dispatcher>> BuildDispatcher(DependencyGraph& graph, const worker::Packages& pkgs,
                                                               std::string collected) {
  for (const auto& pkg : pkgs) {
    if (!pkg) continue;
    if (auto r = addDependencies(graph, *pkg); !r) collected = fmt::format("{}{}\n", collected, r.error().Text());
  }
  if (!collected.empty()) return kit::gerr::Fail(apierrors::NewErrorFailedPreCondition(std::move(collected)));
  return NewDispatcher(graph.GetComponentMap());
}

}  // namespace internal::deliver::deploy
