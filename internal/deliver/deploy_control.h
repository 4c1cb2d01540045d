#pragma once
// The process-wide entry point of the deployment engine. Readying it stages
// the init bundle for the submitted hosts, sends the worker files to the
// connected hosts, makes a new run object (an installer or an updater) and
// connects the hosts; Run prepares a deployment and leaves it to one
// background task, which the control owns: Wait waits for it, and destroying
// the control asks it to stop (before its next group) and waits for it.
//
// Thread safety: every method may be called from any task. The current run
// object is held by a shared pointer under a mutex; the deployment task keeps
// its own reference, so Rest (or a later Ready) never frees a run that is
// still deploying. The staging step of Ready runs one at a time; no lock is
// held across the network steps or while waiting for a deployment.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/deliver/deploy/base.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/worker/new_components.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/deliver/staging.h"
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

// "cp -a -r -f <from> <to>" on this machine.
kit::gerr::Result<void> CpCopy(const std::string& from, const std::string& to);

class DeployControl {
 public:
  // Production run objects and "cp" for staging copies.
  DeployControl();
  DeployControl(RunFactory factory, CopyFn copy);

  kit::gerr::Result<void> Ready(std::shared_ptr<deploy::worker::Worker> worker,
                                std::shared_ptr<storage::IStorage> store, slog::LoggerPtr logger, bool isInstall,
                                deploy::worker::NewComponentsConfig newComponents, int parallelism,
                                std::shared_ptr<deploy::Gather> gatherer, deploy::worker::PathConfig pathConfig);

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
  RunFactory factory_;
  CopyFn copy_;
  std::mutex stagingMutex_;  // one staging at a time
  mutable std::mutex mu_;    // guards the two below
  std::shared_ptr<deploy::Interface> entity_;
  // Deployment tasks not yet waited for; ended ones are dropped by the next Run.
  std::vector<kit::task::Task> deployments_;
};

// The process-wide deploy control, made on first use.
DeployControl& DefaultDeployControl();

}  // namespace internal::deliver
