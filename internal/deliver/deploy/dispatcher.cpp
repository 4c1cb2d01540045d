/*
 * Dispatcher releases a component once every dependency recorded on its node has been marked done,
 * counting down a per-name in-degree. IndependentDispatcher hands its components out in name order
 * with no waiting. In both, a component leaves the waiting map when it is handed out, so
 * NextComponent never returns it twice, and SetDone is what unlocks dependants. Dispatcher's
 * counts and maps cover all groups, so dependencies finished while an earlier group ran have
 * already lowered the counts of a later group's members.
 */
#include "internal/deliver/deploy/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/apierrors/apierrors.h"

namespace internal::deliver::deploy {

// The map is copied but the nodes are shared. A node with dependencies [B, C] starts at 2 and
// becomes ready only after both B and C are marked done.
Dispatcher::Dispatcher(const ComponentMap& components) : componentMap_(components) {
  for (const auto& [name, node] : components) {
    inDegreeMap_[name] = static_cast<int>(node->Dependencies.size());
  }
}

bool Dispatcher::IsFinish(std::string_view group) {
  std::lock_guard lock(mux_);
  return std::ranges::none_of(componentMap_, [&](const auto& kv) { return kv.second->ComponentGroup == group; });
}

kit::gerr::Result<ComponentPtr> Dispatcher::NextComponent(std::string_view group) {
  std::lock_guard lock(mux_);
  // Scans in name order, so among several ready members the first by name is handed out; any count
  // of zero or below counts as ready.
  for (const auto& [name, count] : inDegreeMap_) {
    if (count > 0) continue;
    auto it = componentMap_.find(name);
    if (it == componentMap_.end() || it->second->ComponentGroup != group) continue;
    ComponentPtr node = it->second;
    runningComponents_.push_back(name);
    componentMap_.erase(it);
    return node;
  }
  if (runningComponents_.empty()) {
    // Nothing can make a waiting member ready any more: it waits for a later
    // group, for a component that is never deployed, or for a cycle.
    for (const auto& [name, node] : componentMap_) {
      if (node->ComponentGroup != group) continue;
      // The first waiting member by name is reported, together with its count of dependencies not
      // yet done.
      return kit::gerr::Fail(apierrors::NewErrorAborted(
          fmt::format("{}分组中，{}被{}个后续分组组件依赖", group, name, inDegreeMap_[name])));
    }
  }
  // A null pointer tells the caller to wait, because a running component may still release more.
  return ComponentPtr{};
}

void Dispatcher::SetDone(std::string_view name) {
  std::lock_guard lock(mux_);
  // A second mark would release the dependants before their other
  // dependencies are done.
  if (!doneComponents_.emplace(name).second) return;
  const std::string key(name);
  // Only waiting components are counted down; a component already handed out is no longer in this
  // map.
  for (const auto& [waiting, node] : componentMap_) {
    if (node->HasDependency(key)) --inDegreeMap_[waiting];
  }
  // Erasing here also drops a component that was marked done without ever being handed out.
  componentMap_.erase(key);
  std::erase(runningComponents_, key);
}

IndependentDispatcher::IndependentDispatcher(ComponentMap components) : componentMap_(std::move(components)) {}

bool IndependentDispatcher::IsFinish(std::string_view) {
  std::lock_guard lock(mux_);
  return componentMap_.empty();
}

kit::gerr::Result<ComponentPtr> IndependentDispatcher::NextComponent(std::string_view) {
  std::lock_guard lock(mux_);
  for (auto it = componentMap_.begin(); it != componentMap_.end(); ++it) {
    if (std::ranges::find(doneComponents_, it->first) != doneComponents_.end()) continue;
    ComponentPtr node = it->second;
    componentMap_.erase(it);
    return node;
  }
  return ComponentPtr{};
}

void IndependentDispatcher::SetDone(std::string_view name) {
  std::lock_guard lock(mux_);
  if (std::ranges::find(doneComponents_, name) == doneComponents_.end()) doneComponents_.emplace_back(name);
}

std::shared_ptr<Dispatcher> NewDispatcher(const ComponentMap& components) {
  return std::make_shared<Dispatcher>(components);
}

std::shared_ptr<IndependentDispatcher> NewIndependentDispatcher(ComponentMap components) {
  return std::make_shared<IndependentDispatcher>(std::move(components));
}

}  // namespace internal::deliver::deploy
