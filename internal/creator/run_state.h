#pragma once
// The state of the one installation or upgrade run the service drives at a
// time: the run record (identifier, action, provider, static directory and
// the customer report of a finished installation), with the run's package
// downloader (package_downloader.h) and runner of the deployment (runner.h).
//
// Thread safety: every method may be called from any task at any time. The
// record is guarded by one mutex, held only for short bookkeeping (never
// across a download, a deployment start or a directory removal); the
// downloader and the runner guard their own records and are taken after the
// run record's mutex, never before it.

#include <memory>
#include <string>
#include <vector>

#include "creator/infoprovider/infoprovider.h"
#include "internal/creator/package_downloader.h"
#include "internal/creator/run_values.h"
#include "internal/creator/runner.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/deliver/deploy_control.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::creator {

// The run record's refusals.
inline constexpr char kErrBadAction[] = "action should be install or upgrade";
inline constexpr char kErrOtherCreator[] = "other creator is running";
inline constexpr char kErrCreatorNotRunning[] = "creator is not running";

// What readers outside the package see of the run record.
struct RunInfo {
  std::string creatorID;  // empty when there is no run
  std::string action;     // "install", "upgrade" or empty
  bool running = false;
  std::string downloaderID;  // empty without a downloader
  bool downloaderRunning = false;
  std::string runnerID;  // empty without a runner
  // The provider of the most recently created run; kept after a release.
  std::shared_ptr<::creator::infoprovider::IInfoProvider> infoProvider;
  // The static directory of the most recently created run; kept after a
  // release, empty before the first run.
  std::string staticDir;

  bool IsInstall() const { return action == kActionInstall; }
};

class RunState {
 public:
  // Over the given deploy control, which the run state shares (the program's
  // wiring makes it once, and it lives as long as any holder).
  explicit RunState(std::shared_ptr<deliver::DeployControl> deployControl);
  ~RunState();
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Starts a run; takes over a running one unless its downloader runs.
  kit::gerr::Result<std::string> RunCreator(const std::string& action,
                                            std::shared_ptr<::creator::infoprovider::IInfoProvider> provider,
                                            slog::LoggerPtr logger, std::string staticDir);
  // Releases the run named `creatorID`.
  kit::gerr::Result<void> CompleteCreator(const std::string& creatorID);

  // Starts downloading `pkgs` in the background with at most `maxTasks`
  // (at least 1) downloads at once. `ctx` gives the logger of the tasks.
  kit::gerr::Result<std::string> RunDownloader(const kit::ctx::Context& ctx, std::string staticDir,
                                               std::vector<ComponentPackage> pkgs, int maxTasks);
  // Writes the groups' deps.yaml once and stops the downloader.
  kit::gerr::Result<void> CompleteDownloader(const std::string& downloaderID);
  // The entries in ascending byte order of name.
  std::vector<DownloadProgress> GetDownloadProgress() const;
  // Puts the failed packages among `names` back into the pool (background).
  void RetryDownload(const kit::ctx::Context& ctx, std::vector<std::string> names);

  kit::gerr::Result<std::string> RunRunner(const kit::ctx::Context& ctx, deliver::deploy::worker::Worker& worker);
  kit::gerr::Result<void> RetryRunner(const kit::ctx::Context& ctx);

  // Removes the package group directories from the run's static directory.
  kit::gerr::Result<void> ClearStaticDir();

  // An offline intake replaces the package groups of the static directory
  // that a downloader fills, so the two never overlap: BeginOfflineIntake
  // refuses while the current run's downloader runs ("other downloader is
  // running"), and until EndOfflineIntake a downloader does not start.
  kit::gerr::Result<void> BeginOfflineIntake();
  void EndOfflineIntake();

  RunInfo Info() const;

  // The finished installation's customer record is made once successfully
  // per run. True for the one caller that is to make it now: the current run
  // is named `creatorID`, no report of it is in flight and none has
  // succeeded. That caller then calls FinishCustomerReport with the outcome;
  // a failed report lets the next claim try again.
  bool ClaimCustomerReport(const std::string& creatorID);
  void FinishCustomerReport(const std::string& creatorID, bool made);

  // The deploy control the runner starts and a release rests; it lives at
  // least as long as the run state.
  deliver::DeployControl& DeployControl() const;

  // The packages of the downloader (tests and the completion).
  std::vector<ComponentPackage> ComponentPackages() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace internal::creator
