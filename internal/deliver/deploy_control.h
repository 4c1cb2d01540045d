#pragma once
// The entry point of the deployment engine; the program's wiring makes one
// over the collaborators every readiness uses and hands it, shared, to the
// run state. Readying it stages the init bundle for the submitted hosts,
// sends the worker files to the connected hosts, makes a new run object (an
// installer or an updater) and connects the hosts; Run prepares a deployment
// and leaves it to one background task, which the control owns: Wait waits
// for it, and destroying the control asks it to stop (before its next group)
// and waits for it.
//
// Thread safety: every method may be called from any task. The current run
// object is held by a shared pointer under a mutex; the deployment task keeps
// its own reference, so Rest (or a later Ready) never frees a run that is
// still deploying. The staging step of Ready runs one at a time, and so does
// its last step, connecting the hosts (the worker serialises its connecting
// the same way), which takes the host list staged last: when readinesses
// overlap, the worker ends on the list the store holds, whichever finishes
// first. No other lock is held across the network steps or while waiting for
// a deployment.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/deliver/deploy/deployment_run.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/worker/new_components.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/deliver/staging.h"
#include "internal/edition/edition.h"
#include "internal/storage/storage.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "kit/task/task.h"
#include "slog/logger.h"

namespace internal::deliver {

// Makes the run object of Ready: an installer when isInstall, else an updater.
using RunFactory = std::function<std::shared_ptr<deploy::Interface>(bool isInstall, deploy::BaseDeps deps)>;

// The production factory: deploy::installer or deploy::updater.
std::shared_ptr<deploy::Interface> MakeRunObject(bool isInstall, deploy::BaseDeps deps);

// Copies as "cp -a -r -f <from> <to>" does, without running it: into `to`
// when that is a directory, links as links, modes kept, what is there
// replaced; a failure reads as cp's did, "cp <from> <to>: exit status 1:
// cp: <why>".
kit::gerr::Result<void> CpCopy(const std::string& from, const std::string& to);

// What every readiness works with, fixed when the program is wired; each run
// object made gets the worker, the gatherer, the store, the parallelism and
// the logger.
struct DeployControlDeps {
  std::shared_ptr<deploy::worker::Worker> worker;
  std::shared_ptr<storage::IStorage> storage;  // the host list, the organisation number
  std::shared_ptr<deploy::Gather> gather;
  slog::LoggerPtr logger;  // the process logger; none logs nothing
  int parallelism = 0;     // scheduling workers per group (section `creator`)
  // conf_dir, static_dir and data_dir are where the init bundle is staged.
  deploy::worker::PathConfig pathConfig;
};

class DeployControl {
 public:
  // Production run objects and CpCopy for staging copies. `edition` is the
  // program's: the init bundle names it and every run object gets it.
  DeployControl(DeployControlDeps deps, edition::Edition edition);
  // The same with the given run objects and staging copies (tests).
  DeployControl(DeployControlDeps deps, edition::Edition edition, RunFactory factory, CopyFn copy);

  // Stages the init bundle for the stored host list, sends the worker files,
  // makes the run object of `isInstall` with `newComponents` and connects the
  // hosts. The first failure is logged and returned; the steps before it stay
  // done, and the run object is replaced only after staging and the worker
  // files succeeded.
  kit::gerr::Result<void> Ready(bool isInstall, deploy::worker::NewComponentsConfig newComponents);
  // Ready over `submitted`, the host list the caller has just stored: it is
  // staged as it is, not read back from the store.
  kit::gerr::Result<void> Ready(bool isInstall, deploy::worker::NewComponentsConfig newComponents,
                                storage::HostConfig submitted);

  // Prepares the current run and starts its deployment in the background.
  // Failures are API errors; then no task is started, and the new progress
  // record ends failed with the error's message as its reason. The
  // deployment does not end with the request: it runs until done, or until
  // the control ends. One Run at a time: the runner sees to that.
  kit::gerr::Result<void> Run(const kit::ctx::Context& ctx);

  // Waits until every deployment started so far has ended.
  void Wait();

  // Forgets the current run object.
  void Rest();

  // The current run object, null before the first Ready and after Rest.
  std::shared_ptr<deploy::Interface> Entity() const;
  // Replaces the current run object (Ready does this; tests inject their own).
  void SetEntity(std::shared_ptr<deploy::Interface> entity);

  // The current run's progress; with no run object an empty record whose
  // status is pending.
  kit::gerr::Result<deploy::DeliverProgress> GetProgress() const;
  // A host's report on one package; with no run object an error.
  kit::gerr::Result<void> SetProgress(const kit::ctx::Context& ctx, const std::string& host, const std::string& pkg,
                                      int status, const std::string& msg) const;

 private:
  kit::gerr::Result<void> ready(bool isInstall, deploy::worker::NewComponentsConfig newComponents,
                                std::optional<storage::HostConfig> submitted);
  // Stages the bundle for `submitted`, or for the stored host list without
  // one, and keeps the list as saved in lastStaged_.
  kit::gerr::Result<void> stage(std::optional<storage::HostConfig> submitted);
  // Connects the hosts of lastStaged_.
  kit::gerr::Result<void> connectStagedHosts();

  const DeployControlDeps deps_;
  const slog::LoggerPtr logger_;  // deps_.logger, or one that logs nothing
  const edition::Edition edition_;
  const RunFactory factory_;
  const CopyFn copy_;
  std::mutex stagingMutex_;         // one staging at a time; guards lastStaged_
  storage::HostConfig lastStaged_;  // the host list the last successful staging saved
  std::mutex connectMutex_;         // one connecting of the staged hosts at a time
  mutable std::mutex mu_;           // guards the two below
  std::shared_ptr<deploy::Interface> entity_;
  // Deployment tasks not yet waited for; ended ones are dropped by the next Run.
  std::vector<kit::task::Task> deployments_;
};

}  // namespace internal::deliver
