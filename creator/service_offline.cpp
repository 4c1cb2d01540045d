// The two offline package operations, over the offline intake (offline_intake.h).
#include <functional>
#include "creator/offline_intake.h"
#include "creator/service.h"

#include "internal/creator/package_files.h"
#include "internal/creator/run_state.h"

namespace creator {

namespace {

OfflineIntake IntakeOf(const CreatorServiceDeps& deps, std::shared_ptr<internal::creator::RunState> runState,
                       std::function<Result<void>()> deployReady) {
  return OfflineIntake(deps.config, deps.pathConfig.StaticDir,
                       {
                           .runIsInstall = [runState] { return runState->Info().IsInstall(); },
                           .packageGroups =
                               [runState] {
                                 OfflineIntakeHooks::PackageGroups groups{.dir = runState->Info().staticDir,
                                                                          .names = {}};
                                 for (const char* g : internal::creator::kDownloaderClearedGroups)
                                   groups.names.emplace_back(g);
                                 return groups;
                               },
                           .deployReady = [deployReady](const Context&) { return deployReady(); },
                           .begin = [runState] { return runState->BeginOfflineIntake(); },
                           .end = [runState] { runState->EndOfflineIntake(); },
                       });
}

}  // namespace

Result<void> creatorService::UploadOfflinePkg(const Context& ctx, const message::UploadOfflinePkgRequest&,
                                              const UploadedFile& pkg) {
  return IntakeOf(deps_, runState_, [this] { return deployReady(); }).UploadOfflinePkg(ctx, pkg);
}

Result<message::ExtractOfflinePkgResponse> creatorService::ExtractOfflinePkg(
    const Context& ctx, const message::ExtractOfflinePkgRequest& req) {
  return IntakeOf(deps_, runState_, [this] { return deployReady(); }).ExtractOfflinePkg(ctx, req);
}

}  // namespace creator
