/*
 * DependencyGraph stores component nodes by name and adds edges to a node's Dependencies list,
 * each edge holding both the target's name and its node. Version dependencies pass through
 * JudgeDependency before an edge is added; it checks existence and a version constraint only when
 * the edition enables the feature. Service start dependencies are resolved to whichever node lists
 * the service. Failures come back as API errors: internal for missing nodes, and
 * failed-precondition for an unmet version.
 */
#include "internal/deliver/deploy/graph.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/apierrors/apierrors.h"
#include "internal/version/constraint.h"

namespace internal::deliver::deploy {

namespace {

// Wraps text as an internal API error, used for the missing-node failures.
kit::gerr::Error Internal(std::string text) { return kit::gerr::Error(apierrors::NewErrorInternal(std::move(text))); }

}  // namespace

DependencyGraph::DependencyGraph(slog::LoggerPtr logger, edition::Edition edition)
    : logger_(std::move(logger)), edition_(std::move(edition)) {}

void DependencyGraph::AddComponent(ComponentPtr component) {
  logger_->Debugf("add component: component={{{} {} {} {} {} [{}]}}", component->ComponentName,
                  component->ComponentGroup, component->Version, component->InstallPath, component->TarPath,
                  fmt::format("{}", fmt::join(component->ServiceNames, " ")));
  // The key is copied out before the pointer is moved into the map.
  const std::string name = component->ComponentName;
  allComponents_.insert_or_assign(name, std::move(component));
}

ComponentPtr DependencyGraph::Find(std::string_view name) const {
  auto it = allComponents_.find(name);
  // Null when no node has that name.
  return it == allComponents_.end() ? nullptr : it->second;
}

bool DependencyGraph::HasComponent(std::string_view name) const { return allComponents_.contains(name); }

void DependencyGraph::AddEdge(Component& src, const ComponentPtr& dst) {
  // Skipping an existing edge keeps each node's dependency count equal to its distinct
  // dependencies, and Dispatcher starts its count from that number.
  if (!src.HasDependency(dst->ComponentName)) src.Dependencies.push_back({dst->ComponentName, dst});
}

kit::gerr::Result<void> DependencyGraph::AddDependency(std::string_view src, std::string_view dst,
                                                       std::string_view constraint) {
  // With the feature off the judge passes, but both nodes must still exist below.
  if (auto judged = JudgeDependency(src, dst, constraint); !judged) return judged;
  ComponentPtr from = Find(src);
  if (!from) return kit::gerr::Fail(Internal(fmt::format("src component {} not found", src)));
  ComponentPtr to = Find(dst);
  if (!to) return kit::gerr::Fail(Internal(fmt::format("dst component {} not found", dst)));
  logger_->Debugf("add dependencies: src={}, dst={}({}), constraint={}", src, dst, to->Version, constraint);
  AddEdge(*from, to);
  return {};
}

kit::gerr::Result<void> DependencyGraph::AddStartDependency(std::string_view src, std::string_view service) {
  ComponentPtr from = Find(src);
  if (!from) return kit::gerr::Fail(Internal(fmt::format("src component {} not found", src)));
  // Matches nodes whose ServiceNames contain the service.
  auto offers = [&](const auto& kv) {
    return std::ranges::find(kv.second->ServiceNames, service) != kv.second->ServiceNames.end();
  };
  // Scans in name order, so when several nodes offer the service, the first by name gets the edge.
  auto it = std::ranges::find_if(allComponents_, offers);
  if (it == allComponents_.end()) return kit::gerr::Fail(Internal(fmt::format("dst component {} not found", service)));
  AddEdge(*from, it->second);
  return {};
}

kit::gerr::Result<void> DependencyGraph::JudgeDependency(std::string_view src, std::string_view dst,
                                                         std::string_view constraint) const {
  // With the feature off nothing is checked, not even that dst exists.
  if (!edition_.FeatureEnabled(edition::kFeatureVersionDependencies)) return {};
  ComponentPtr from = Find(src);
  if (!from) return kit::gerr::Fail(Internal(fmt::format("src component {} not found", src)));
  ComponentPtr to = Find(dst);
  if (!to) {
    return kit::gerr::Fail(
        Internal(fmt::format("组件依赖不满足定义，组件{}({}）依赖的包({})不存在", src, from->Version, dst)));
  }
  logger_->Debugf("add dependencies: src={}, dst={}({}), constraint={}", src, dst, to->Version, constraint);
  // An empty constraint checks existence only.
  if (constraint.empty()) return {};
  // The target's version is parsed loosely. A version or constraint that fails to parse returns
  // its own error rather than a precondition error.
  auto version = version::Semver::ParseLoose(to->Version);
  if (!version) return kit::gerr::Fail(version.error());
  auto constraints = version::Constraints::Parse(constraint);
  if (!constraints) return kit::gerr::Fail(constraints.error());
  // A version that parses but falls outside the constraint is a failed precondition naming both
  // versions.
  if (!constraints->Check(*version)) {
    return kit::gerr::Fail(apierrors::NewErrorFailedPreCondition(
        fmt::format("组件依赖不满足定义，组件{}({}) 依赖 组件{}，依赖版本：{}, 实际版本：{}", src, from->Version, dst,
                    constraint, to->Version)));
  }
  return {};
}

}  // namespace internal::deliver::deploy
