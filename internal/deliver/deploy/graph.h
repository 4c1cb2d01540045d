#pragma once
// The dependency graph of a run: one node per component, each with the nodes
// it must wait for. Built on one thread and then handed to a Dispatcher; not
// safe for concurrent use.

#include <string>
#include <string_view>

#include "internal/deliver/deploy/component.h"
#include "internal/deliver/deploy/dispatcher.h"
#include "internal/edition/edition.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::deliver::deploy {

class DependencyGraph {
 public:
  // `edition` decides which dependency rows count and whether versions are
  // checked.
  DependencyGraph(slog::LoggerPtr logger, edition::Edition edition);

  // Stores the node under its name, replacing a node of the same name.
  void AddComponent(ComponentPtr component);
  // The edge src -> dst after JudgeDependency; an edge already present is kept
  // once.
  kit::gerr::Result<void> AddDependency(std::string_view src, std::string_view dst, std::string_view constraint);
  // The edge src -> a node offering the service.
  kit::gerr::Result<void> AddStartDependency(std::string_view src, std::string_view service);
  // Whether dst exists and its version satisfies the constraint; checks
  // nothing unless the feature "version_dependencies" is on.
  kit::gerr::Result<void> JudgeDependency(std::string_view src, std::string_view dst,
                                          std::string_view constraint) const;

  // The graph's own map, not a copy.
  ComponentMap& GetComponentMap() { return allComponents_; }
  bool HasComponent(std::string_view name) const;
  size_t Size() const { return allComponents_.size(); }
  const edition::Edition& RunningEdition() const { return edition_; }

 private:
  ComponentPtr Find(std::string_view name) const;
  static void AddEdge(Component& src, const ComponentPtr& dst);

  ComponentMap allComponents_;
  slog::LoggerPtr logger_;
  edition::Edition edition_;
};

}  // namespace internal::deliver::deploy
