#pragma once
// The one object behind every operation of the installation service, built
// once at start-up from its collaborators and held by merixd's HTTP layer as
// CreatorService and by kestrav as CreatorServiceLogic.
//
//   auto svc = creator::NewCreatorService({.worker = worker, ..., .runState = runState, .intake = intake});
//
// The service keeps no state of its own: the run record, the downloader and
// the runner are the run state's (internal/creator), the stage is the stage
// machine's, the deployment is the deploy control's that the run state holds;
// the wiring makes each of them once and passes them in.
//
// Thread safety: every operation may be called from any request task at any
// time. No lock is held across a gather, an SSH command or a download, so the
// hosts' reports (DeployReport, DeployVersion) get through while a gather or
// a deployment waits for them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "creator/config.h"
#include "creator/infoprovider/infoprovider.h"
#include "creator/offline_intake.h"
#include "creator/service_interfaces.h"
#include "internal/cmdb/client.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/download/config.h"
#include "internal/edition/edition.h"
#include "internal/pkg_selector/pkg_selector.h"
#include "internal/status/stage_machine.h"
#include "internal/storage/storage.h"
#include "slog/logger.h"

namespace internal::creator {
class RunState;
}

namespace creator {

// The collaborators of the service, filled once by the program's start-up.
struct CreatorServiceDeps {
  std::shared_ptr<internal::deliver::deploy::worker::Worker> worker;
  internal::deliver::deploy::worker::PathConfig pathConfig;  // section `path`
  internal::download::DownloadConfig downloadConfig;         // section `download`
  std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdbClient;
  std::shared_ptr<internal::deliver::deploy::Gather> gather;
  slog::LoggerPtr logger;  // the process logger
  Config config;           // section `creator`
  std::shared_ptr<internal::storage::IStorage> storage;
  std::shared_ptr<internal::status::IGlobalStatus> status;
  std::shared_ptr<internal::pkg_selector::IPkgSelector> pkgSelector;
  internal::edition::Edition edition;  // the program's
  // The run state, over the program's deploy control.
  std::shared_ptr<internal::creator::RunState> runState;
  // The offline intake, over the same run state.
  std::shared_ptr<OfflineIntake> intake;
};

std::shared_ptr<CreatorServiceLogic> NewCreatorService(CreatorServiceDeps deps);

class creatorService final : public CreatorServiceLogic {
 public:
  explicit creatorService(CreatorServiceDeps deps);

  Result<message::CheckEnvResponse> CheckEnv(const Context& ctx, const message::CheckEnvRequest& req) override;
  Result<void> CheckEnvPreviousStep(const Context& ctx) override;
  Result<message::CheckOnlineModeResponse> CheckOnlineMode(const Context& ctx) override;
  Result<message::CreateCreatorResponse> CreateCreator(const Context& ctx,
                                                       const message::CreateCreatorRequest& req) override;
  Result<message::CreateDownloaderResponse> CreateDownloader(const Context& ctx,
                                                             const message::CreateDownloaderRequest& req) override;
  Result<message::CreateRunnerResponse> CreateRunner(const Context& ctx,
                                                     const message::CreateRunnerRequest& req) override;
  Result<void> DeployReport(const Context& ctx, const message::DeployReportRequest& req) override;
  Result<void> DeployVersion(const Context& ctx, const message::DeployVersionRequest& req) override;
  Result<void> DownloadLayouts() override;
  Result<void> EnterStage(const Context& ctx, const message::EnterStageRequest& req) override;
  Result<message::ExtractOfflinePkgResponse> ExtractOfflinePkg(const Context& ctx,
                                                               const message::ExtractOfflinePkgRequest& req) override;
  Result<std::vector<ReleasePackageInstance>> FilterFeedback(
      const Context& ctx, const std::vector<ReleasePackageInstance>& releases,
      const internal::deliver::deploy::worker::Packages& installed) override;
  Result<message::GatherPackagesInfoResponse> GatherPackagesInfo(const Context& ctx) override;
  Result<message::GetDownloadProgressResponse> GetDownloadProgress(
      const Context& ctx, const message::GetDownloadProgressRequest& req) override;
  Result<message::VantrelInfo> GetVantrelLoginInfo(const Context& ctx) override;
  Result<std::vector<ReleasePackageInstance>> GetReleasePackageInstanceWithClusterSize(const Context& ctx,
                                                                                       bool isInstall,
                                                                                       int clusterSize) override;
  Result<message::GetRunnerProgressResponse> GetRunnerProgress(const Context& ctx,
                                                               const message::GetRunnerProgressRequest& req) override;
  Result<message::GetStatusesV2Response> GetStatusesV2(const Context& ctx) override;
  Result<message::GetUpgradePkgListResponse> GetUpgradePkgList(const Context& ctx,
                                                               const message::GetUpgradePkgListRequest& req) override;
  Result<void> RetryDownloadComponent(const Context& ctx, const message::RetryDownloadComponentRequest& req) override;
  Result<void> RetryRunner(const Context& ctx, const message::RetryRunnerRequest& req) override;
  Result<StartedDownloader> StartDownloader(const Context& ctx,
                                            const std::vector<ReleasePackageInstance>& releases) override;
  Result<void> SubmitInstallInfo(const Context& ctx, const message::SubmitInstallInfoRequest& req) override;
  Result<void> TerminationCreator(const Context& ctx, const message::TerminationCreatorRequest& req) override;
  Result<void> UploadOfflinePkg(const Context& ctx, const message::UploadOfflinePkgRequest& req,
                                const UploadedFile& pkg) override;

  // Loads new_components.yaml and readies the deploy control for the current
  // run: over `submitted`, the host list SubmitInstallInfo has just stored, or
  // without it over the stored list (after an offline package is taken in).
  Result<void> deployReady(std::optional<internal::storage::HostConfig> submitted = std::nullopt);

  const CreatorServiceDeps& deps() const { return deps_; }

 private:
  // The run check of the operations that name a run.
  Result<void> checkRun(const Context& ctx, const std::string& creatorID);
  Context withLogger(const Context& ctx) const;
  std::shared_ptr<infoprovider::IInfoProvider> decideInfoProvider(bool isOnline) const;
  Result<std::vector<ReleasePackageInstance>> getReleasePackageInstance(const Context& ctx, bool isInstall);

  CreatorServiceDeps deps_;
  std::shared_ptr<internal::creator::RunState> runState_;
};

}  // namespace creator
