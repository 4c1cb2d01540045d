#pragma once
// A deployment run (an installation or an upgrade) and the part both kinds
// share: the progress operations, the delivery of the packages to their hosts,
// the deployment group by group with parallel scheduling workers over a
// dispatcher, the final collection of what is installed, and the reading of
// the package tree.
//
// Thread safety: a run object is driven by one preparation task at a time
// (InitProgress ... DeployGroupsOrders), then Deliver runs on a task of its
// own, while request tasks call GetProgress and SetProgress at any time.
// The progress record and the dispatcher are held by shared pointers under a
// mutex: Deliver keeps the ones it started with, so a later preparation never
// frees what a running deployment still uses.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deliver/deploy/dispatcher.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/graph.h"
#include "internal/deliver/deploy/package_dependencies.h"
#include "internal/deliver/deploy/progress.h"
#include "internal/deliver/deploy/worker/new_components.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/deliver/deploy/worker/package_deps.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/storage/storage.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::deliver::deploy {

// Results of a group: by "<host>-<component>" (deployment) or by host.
using ExecResults = std::map<std::string, worker::ExecResult>;

// The cut-over step after a group; gets the components the group deployed.
using DeliverCallbackFn =
    std::function<kit::gerr::Result<ExecResults>(const std::string& group, std::shared_ptr<IDispatcher> dispatcher)>;

class Interface {
 public:
  virtual ~Interface() = default;
  // The whole run after preparation; its outcome is seen in the progress
  // record. A stop request on ctx ends it (failed) before the next group.
  virtual void Deliver(const kit::ctx::Context& ctx, const worker::Packages& pkgs,
                       const std::vector<std::string>& groups, DeliverCallbackFn callback) = 0;
  virtual kit::gerr::Result<ExecResults> DeliverCallback(const std::string& group,
                                                         std::shared_ptr<IDispatcher> dispatcher) = 0;
  virtual std::vector<std::string> DeployGroupsOrders() = 0;
  virtual kit::gerr::Result<void> GenerateClusterLayout(const worker::Packages& pkgs) = 0;
  virtual kit::gerr::Result<worker::Packages> GetDeployPackages() = 0;
  // Before the first run: an empty record with status pending.
  virtual kit::gerr::Result<DeliverProgress> GetProgress() = 0;
  virtual kit::gerr::Result<void> InitEnv(const kit::ctx::Context& ctx) = 0;
  virtual kit::gerr::Result<void> InitPackagesProgress(const worker::Packages& pkgs) = 0;
  virtual void InitProgress() = 0;
  // Ends the current progress record as failed with `reason` as the line that
  // says why (the deploy control's preparation failures). Nothing before the
  // first InitProgress.
  virtual void SetDeliverStatusFailed(std::string reason) = 0;
  // A host's report on one package. Before the first run: an error.
  virtual kit::gerr::Result<void> SetProgress(const kit::ctx::Context& ctx, const std::string& host,
                                              const std::string& pkg, int status, const std::string& msg) = 0;
};

// Pauses of the run (the cut-over pauses); tests replace it. The idle wait of
// a scheduling worker is not one: it ends as soon as a component ends.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds d);

// What a run is made of.
struct BaseDeps {
  std::shared_ptr<worker::Worker> worker;
  std::shared_ptr<Gather> gatherControl;
  worker::NewComponentsConfig newComponentsConfig;
  std::shared_ptr<storage::IStorage> storage;
  int parallelism = 1;  // clamped to at least 1
  slog::LoggerPtr logger;
  SleepFn sleep = RealSleep;
};

// An action: runs the remote worker script for one component on every
// connected host.
using ActionFn = std::function<worker::RunResult(const std::string& name, const std::string& installPath,
                                                 const std::string& tarPath)>;

struct GroupOutcome {
  ExecResults results;
  ComponentMap handedOut;
  std::optional<kit::gerr::Error> err;
};

class base : public Interface {
 public:
  explicit base(BaseDeps deps);

  void Deliver(const kit::ctx::Context& ctx, const worker::Packages& pkgs, const std::vector<std::string>& groups,
               DeliverCallbackFn callback) override;
  kit::gerr::Result<DeliverProgress> GetProgress() override;
  kit::gerr::Result<void> InitPackagesProgress(const worker::Packages& pkgs) override;
  void InitProgress() override;
  void SetDeliverStatusFailed(std::string reason) override;
  kit::gerr::Result<void> SetProgress(const kit::ctx::Context& ctx, const std::string& host, const std::string& pkg,
                                      int status, const std::string& msg) override;

  // One group: `parallelism` scheduling workers hand out its components and run
  // the action on each.
  GroupOutcome deployGroup(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                           const ActionFn& action);

  // The packages of the group directories under the static directory, by
  // name; a name found in several groups keeps the last one read.
  kit::gerr::Result<std::map<std::string, worker::PackagePtr>> parsePackages(std::span<const std::string_view> groups);

  // Actions of the worker, adapted for deployGroup.
  ActionFn DeployOneAction();
  ActionFn InstallStartPostscriptAction();
  ActionFn UpdateStartPostscriptAction();

  // The cut-over after a group: the action once for each component the group
  // deployed; the first failure fails it.
  kit::gerr::Result<ExecResults> cutOver(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                                         const ActionFn& action, std::string_view actionName);

  // The dispatcher of the last preparation (null before the first).
  std::shared_ptr<IDispatcher> currentDispatcher() const;

 protected:
  std::shared_ptr<IProgress> progress() const;
  void setDispatcher(std::shared_ptr<IDispatcher> dispatcher);

  std::shared_ptr<worker::Worker> worker_;
  std::shared_ptr<Gather> gatherControl_;
  worker::NewComponentsConfig newComponentsConfig_;
  std::shared_ptr<storage::IStorage> storage_;
  int parallelism_;
  slog::LoggerPtr logger_;
  SleepFn sleep_;

 private:
  void deliverPhase(const std::shared_ptr<IProgress>& progress, const worker::Packages& pkgs);
  void deliverToHost(const std::shared_ptr<IProgress>& progress, const std::string& host,
                     const std::vector<worker::PackagePtr>& pkgs);

  mutable std::mutex mu_;  // guards progressControl_ and dispatcher_
  std::shared_ptr<IProgress> progressControl_;
  std::shared_ptr<IDispatcher> dispatcher_;
};

// The init bundle as the last package of every run: no hosts, so it is never
// copied; its files reach the hosts with the worker files.
worker::PackagePtr DeployInitPackage();

}  // namespace internal::deliver::deploy
