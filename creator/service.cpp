#include "creator/service.h"

#include <utility>

#include "internal/creator/run_state.h"

namespace creator {

using kit::gerr::Fail;

namespace {
constexpr char kNotBuilt[] = "creator service: operation not built yet";
}

std::shared_ptr<CreatorServiceLogic> NewCreatorService(CreatorServiceDeps deps) {
  return std::make_shared<creatorService>(std::move(deps));
}

creatorService::creatorService(CreatorServiceDeps deps)
    : creatorService(std::move(deps), internal::creator::DefaultRunState()) {}

creatorService::creatorService(CreatorServiceDeps deps, std::shared_ptr<internal::creator::RunState> runState)
    : deps_(std::move(deps)), runState_(std::move(runState)) {}

Result<message::CheckEnvResponse> creatorService::CheckEnv(const Context&, const message::CheckEnvRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::CheckEnvPreviousStep(const Context&) { return Fail(kNotBuilt); }
Result<message::CheckOnlineModeResponse> creatorService::CheckOnlineMode(const Context&) { return Fail(kNotBuilt); }
Result<message::CreateCreatorResponse> creatorService::CreateCreator(const Context&,
                                                                     const message::CreateCreatorRequest&) {
  return Fail(kNotBuilt);
}
Result<message::CreateDownloaderResponse> creatorService::CreateDownloader(const Context&,
                                                                           const message::CreateDownloaderRequest&) {
  return Fail(kNotBuilt);
}
Result<message::CreateRunnerResponse> creatorService::CreateRunner(const Context&,
                                                                   const message::CreateRunnerRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::DeployReport(const Context&, const message::DeployReportRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::DeployVersion(const Context&, const message::DeployVersionRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::DownloadLayouts() { return Fail(kNotBuilt); }
Result<void> creatorService::EnterStage(const Context&, const message::EnterStageRequest&) { return Fail(kNotBuilt); }
Result<std::vector<ReleasePackageInstance>> creatorService::FilterFeedback(
    const Context&, const std::vector<ReleasePackageInstance>&, const internal::deliver::deploy::worker::Packages&) {
  return Fail(kNotBuilt);
}
Result<message::GatherPackagesInfoResponse> creatorService::GatherPackagesInfo(const Context&) {
  return Fail(kNotBuilt);
}
Result<message::GetDownloadProgressResponse> creatorService::GetDownloadProgress(
    const Context&, const message::GetDownloadProgressRequest&) {
  return Fail(kNotBuilt);
}
Result<message::VantrelInfo> creatorService::GetVantrelLoginInfo(const Context&) { return Fail(kNotBuilt); }
Result<std::vector<ReleasePackageInstance>> creatorService::GetReleasePackageInstanceWithClusterSize(const Context&,
                                                                                                    bool, int) {
  return Fail(kNotBuilt);
}
Result<message::GetRunnerProgressResponse> creatorService::GetRunnerProgress(
    const Context&, const message::GetRunnerProgressRequest&) {
  return Fail(kNotBuilt);
}
Result<message::GetStatusesV2Response> creatorService::GetStatusesV2(const Context&) { return Fail(kNotBuilt); }
Result<message::GetUpgradePkgListResponse> creatorService::GetUpgradePkgList(
    const Context&, const message::GetUpgradePkgListRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::RetryDownloadComponent(const Context&, const message::RetryDownloadComponentRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::RetryRunner(const Context&, const message::RetryRunnerRequest&) {
  return Fail(kNotBuilt);
}
Result<StartedDownloader> creatorService::StartDownloader(const Context&,
                                                          const std::vector<ReleasePackageInstance>&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::SubmitInstallInfo(const Context&, const message::SubmitInstallInfoRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::TerminationCreator(const Context&, const message::TerminationCreatorRequest&) {
  return Fail(kNotBuilt);
}
Result<void> creatorService::deployReady() { return Fail(kNotBuilt); }

Result<void> validateInstallInfo(const message::InstallInfo&) { return Fail(kNotBuilt); }

}  // namespace creator
