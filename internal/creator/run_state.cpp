/*
 * Implements RunState over a private impl that holds the run record under mu, next to the run's
 * PackageDownloader and Runner, which guard their own records. RunCreator and CompleteCreator
 * create and release the record. A release resets the downloader and releases the runner, handing
 * retired download pools to an Idle that each caller declares before taking mu, so the pools are
 * joined only after mu is unlocked. The remaining methods forward to the downloader or runner, or
 * move the customer-report state, taking mu only to read or set record fields.
 */
#include "internal/creator/run_state.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "internal/creator/package_files.h"
#include "internal/id/id.h"

namespace internal::creator {

using kit::gerr::Fail;
using kit::gerr::Result;

struct RunState::impl {
  explicit impl(std::shared_ptr<deliver::DeployControl> dc) : runner(std::move(dc)) {}

  // Each guards its own record; their locks are taken after mu, never before.
  PackageDownloader downloader;
  Runner runner;

  mutable std::mutex mu;  // guards every field below
  std::string creatorID;
  std::string action;
  bool running = false;
  std::string lastCreatorID;  // a new run never reuses the identifier of the one before
  // A claim moves kNone to kInFlight, and the finish moves it to kMade or back to kNone. A release
  // resets it to kNone.
  enum class CustomerReport { kNone, kInFlight, kMade };
  CustomerReport customerReport = CustomerReport::kNone;  // of the current run
  std::shared_ptr<::creator::infoprovider::IInfoProvider> infoProvider;
  slog::LoggerPtr logger;
  std::string staticDir;

  // Release of the run record, with mu held; the downloader's pools go to
  // `idle`, for the caller to join after unlocking. A takeover has reset the
  // downloader already (and a new one may have started since).
  void release(PackageDownloader::Idle& idle, bool downloaderReset = false) {
    // Only the per-run fields are cleared; infoProvider, logger and staticDir stay for Info and
    // ClearStaticDir after the run ends.
    creatorID.clear();
    customerReport = CustomerReport::kNone;
    action.clear();
    running = false;
    // Skipped after a takeover because the downloader's Run does not take mu: a downloader started
    // after the takeover's reset would otherwise be retired too.
    if (!downloaderReset) downloader.Reset(idle);
    runner.Release();
  }

  slog::LoggerPtr Logger() const {
    std::lock_guard lock(mu);
    return logger;
  }
};

RunState::RunState(std::shared_ptr<deliver::DeployControl> deployControl)
    : impl_(std::make_unique<impl>(std::move(deployControl))) {}

RunState::~RunState() = default;

Result<std::string> RunState::RunCreator(const std::string& action,
                                         std::shared_ptr<::creator::infoprovider::IInfoProvider> provider,
                                         slog::LoggerPtr logger, std::string staticDir) {
  if (action != kActionInstall && action != kActionUpgrade) return Fail(kErrBadAction);
  // Declared before the lock_guard so it is destroyed after it, joining retired pools with mu
  // released.
  PackageDownloader::Idle idle;
  std::lock_guard lock(impl_->mu);
  if (impl_->running) {
    // A run is taken over unless its downloader runs; the check and the
    // reset are one step of the downloader.
    if (!impl_->downloader.Reset(idle, /*unlessRunning=*/true)) return Fail(kErrOtherCreator);
    impl_->release(idle, /*downloaderReset=*/true);
  }
  impl_->running = true;
  std::string id;
  // "s" marks an install and "u" an upgrade. The loop redraws until the identifier differs from
  // the previous run's, so a caller still holding that one gets kErrOtherCreator from
  // CompleteCreator.
  do {
    id = fmt::format("{}{}", action == kActionInstall ? "s" : "u", internal::id::ID());
  } while (id == impl_->lastCreatorID);
  impl_->creatorID = id;
  impl_->lastCreatorID = id;
  impl_->customerReport = impl::CustomerReport::kNone;
  impl_->action = action;
  impl_->infoProvider = std::move(provider);
  impl_->logger = std::move(logger);
  impl_->staticDir = std::move(staticDir);
  return id;
}

Result<void> RunState::CompleteCreator(const std::string& creatorID) {
  PackageDownloader::Idle idle;
  std::lock_guard lock(impl_->mu);
  // Any identifier other than the current one is refused, including one from an earlier run.
  if (creatorID != impl_->creatorID) return Fail(kErrOtherCreator);
  impl_->release(idle);
  return {};
}

Result<std::string> RunState::RunDownloader(const kit::ctx::Context& ctx, std::string staticDir,
                                            std::vector<ComponentPackage> pkgs, int maxTasks) {
  // The logger is read under mu, but Run is called without it. The clear callback, ClearStaticDir,
  // takes mu, and it would deadlock if mu were already held here.
  return impl_->downloader.Run(ctx, std::move(staticDir), std::move(pkgs), maxTasks, impl_->Logger(),
                               [this] { return ClearStaticDir(); });
}

Result<void> RunState::CompleteDownloader(const std::string& downloaderID) {
  return impl_->downloader.Complete(downloaderID);
}

std::vector<DownloadProgress> RunState::GetDownloadProgress() const { return impl_->downloader.Progress(); }

void RunState::RetryDownload(const kit::ctx::Context& ctx, std::vector<std::string> names) {
  impl_->downloader.Retry(ctx, std::move(names), impl_->Logger());
}

Result<std::string> RunState::RunRunner(const kit::ctx::Context& ctx, deliver::deploy::worker::Worker& worker) {
  return impl_->runner.Run(ctx, worker);
}

Result<void> RunState::RetryRunner(const kit::ctx::Context& ctx) { return impl_->runner.Retry(ctx); }

Result<void> RunState::ClearStaticDir() {
  std::string dir;
  slog::LoggerPtr logger;
  {
    std::lock_guard lock(impl_->mu);
    dir = impl_->staticDir;
    // The directory and logger are copied under mu, and the removal runs after mu is released;
    // without a logger a no-op one is used. Before any run staticDir is empty, so
    // ClearPackageGroups fails.
    logger = impl_->logger ? impl_->logger : slog::NewNop();
  }
  return ClearPackageGroups(dir, *logger);
}

Result<void> RunState::BeginOfflineIntake() { return impl_->downloader.BeginIntake(); }

void RunState::EndOfflineIntake() { impl_->downloader.EndIntake(); }

RunInfo RunState::Info() const {
  std::lock_guard lock(impl_->mu);
  RunInfo info;
  info.creatorID = impl_->creatorID;
  info.action = impl_->action;
  info.running = impl_->running;
  // Current takes the downloader's own lock while mu is held, the order the impl keeps.
  PackageDownloader::Info downloader = impl_->downloader.Current();
  info.downloaderID = downloader.id;
  info.downloaderRunning = downloader.running;
  info.runnerID = impl_->runner.ID();
  info.infoProvider = impl_->infoProvider;
  info.staticDir = impl_->staticDir;
  return info;
}

bool RunState::ClaimCustomerReport(const std::string& creatorID) {
  std::lock_guard lock(impl_->mu);
  // While a report is in flight no further claim succeeds, and after kMade none does for this run.
  if (!impl_->running || creatorID != impl_->creatorID || impl_->customerReport != impl::CustomerReport::kNone) {
    return false;
  }
  impl_->customerReport = impl::CustomerReport::kInFlight;
  return true;
}

void RunState::FinishCustomerReport(const std::string& creatorID, bool made) {
  std::lock_guard lock(impl_->mu);
  // A report that outlived its run says nothing about the current one.
  if (creatorID != impl_->creatorID || impl_->customerReport != impl::CustomerReport::kInFlight) return;
  // A failed report goes back to kNone, so the next claim may try again.
  impl_->customerReport = made ? impl::CustomerReport::kMade : impl::CustomerReport::kNone;
}

deliver::DeployControl& RunState::DeployControl() const { return impl_->runner.DeployControl(); }

std::vector<ComponentPackage> RunState::ComponentPackages() const { return impl_->downloader.Packages(); }

}  // namespace internal::creator
