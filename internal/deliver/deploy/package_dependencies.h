#pragma once
// Turning a run's packages into its dependency graph (a node per package, then
// the edges) and the dispatcher over it.

#include <memory>
#include <string>

#include "internal/deliver/deploy/dispatcher.h"
#include "internal/deliver/deploy/graph.h"
#include "internal/deliver/deploy/worker/package.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::deliver::deploy {

// The edges of one package: its dependency rows of the graph's edition (an
// edge when deployed with this run, else only the version check), its start
// dependencies, then the fixed edges. The first error is returned.
kit::gerr::Result<void> addDependencies(DependencyGraph& graph, const worker::Package& pkg);

// The fixed edges that put python first, then vantadmin, then deploy_init,
// then everything else. Needs the deploy_init node for any other package.
kit::gerr::Result<void> addDefaultDependencies(DependencyGraph& graph, const worker::Package& pkg);

// Runs addDependencies for every package in order without stopping at a
// failure. The text of every failure is collected, each followed by a newline,
// after `collected` (errors the caller met before); any text gives one failed
// precondition carrying all of it. Otherwise a dispatcher over the graph's
// nodes.
kit::gerr::Result<std::shared_ptr<Dispatcher>> BuildDispatcher(DependencyGraph& graph, const worker::Packages& pkgs,
                                                               std::string collected = {});

// The dependency-graph node of a package (with the deploy group overrides).
void addPackageNode(DependencyGraph& graph, const worker::Package& pkg);

// The run's dispatcher: a node per package, then the edges of every package;
// all edge errors together make one failed precondition.
kit::gerr::Result<std::shared_ptr<IDispatcher>> NewRunDispatcher(const worker::Packages& pkgs,
                                                                 const slog::LoggerPtr& logger,
                                                                 const edition::Edition& edition);

}  // namespace internal::deliver::deploy
