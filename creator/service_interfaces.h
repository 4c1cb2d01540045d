#pragma once
// The installation service as its two kinds of caller see it.
//
// CreatorService is what the HTTP controllers of merixd hold: one operation per
// route. CreatorServiceLogic is what kestrav holds: the same operations plus
// four steps that merixd only uses inside other operations. One object
// implements both; the controllers and the builder never decide about the run
// themselves (identifiers, stage order and call order are checked here).
//
// Every operation takes the caller's context first (request logger, identity,
// trace span; a stop request for long waits) and answers a reply message or an
// error. Errors built by internal/apierrors keep their HTTP status; any other
// error is answered 500 by the HTTP layer.
//
// Thread safety: an implementation is shared by every request task of the
// server; each operation may be called from any thread at any time, also
// concurrently with itself.

#include <string>
#include <vector>

#include "creator/message/check_env_request.pb.h"
#include "creator/message/check_env_response.pb.h"
#include "creator/message/check_online_mode_response.pb.h"
#include "creator/message/component.pb.h"
#include "creator/message/create_creator_request.pb.h"
#include "creator/message/create_creator_response.pb.h"
#include "creator/message/create_downloader_request.pb.h"
#include "creator/message/create_downloader_response.pb.h"
#include "creator/message/create_runner_request.pb.h"
#include "creator/message/create_runner_response.pb.h"
#include "creator/message/deploy_report_request.pb.h"
#include "creator/message/deploy_version_request.pb.h"
#include "creator/message/enter_stage.pb.h"
#include "creator/message/extract_offline_pkg_request.pb.h"
#include "creator/message/extract_offline_pkg_response.pb.h"
#include "creator/message/gather_packages_info_response.pb.h"
#include "creator/message/get_download_progress_request.pb.h"
#include "creator/message/get_download_progress_response.pb.h"
#include "creator/message/get_runner_progress_request.pb.h"
#include "creator/message/get_runner_progress_response.pb.h"
#include "creator/message/get_statuses_v2_response.pb.h"
#include "creator/message/get_upgrade_pkg_list_request.pb.h"
#include "creator/message/get_upgrade_pkg_list_response.pb.h"
#include "creator/message/retry_download_component_request.pb.h"
#include "creator/message/retry_runner_request.pb.h"
#include "creator/message/submit_install_info_request.pb.h"
#include "creator/message/termination_creator_request.pb.h"
#include "creator/message/upload_offline_pkg_request.pb.h"
#include "creator/message/vantrel_info.pb.h"
#include "internal/cmdb/types.h"
#include "internal/deliver/deploy/worker/package.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace creator {

using internal::cmdb::ReleasePackageInstance;
using kit::ctx::Context;
using kit::gerr::Result;

// The offline package a client uploaded as the multipart form file "pkg". The
// HTTP layer streams its bytes to `path` (a temporary file it owns and removes
// when the request ends); the header fields are as the client sent them.
struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string path;
};

class CreatorService {
 public:
  virtual ~CreatorService() = default;

  virtual Result<message::CheckEnvResponse> CheckEnv(const Context& ctx, const message::CheckEnvRequest& req) = 0;
  virtual Result<void> CheckEnvPreviousStep(const Context& ctx) = 0;
  virtual Result<message::CheckOnlineModeResponse> CheckOnlineMode(const Context& ctx) = 0;
  virtual Result<message::CreateCreatorResponse> CreateCreator(const Context& ctx,
                                                               const message::CreateCreatorRequest& req) = 0;
  virtual Result<message::CreateDownloaderResponse> CreateDownloader(const Context& ctx,
                                                                     const message::CreateDownloaderRequest& req) = 0;
  virtual Result<message::CreateRunnerResponse> CreateRunner(const Context& ctx,
                                                             const message::CreateRunnerRequest& req) = 0;
  virtual Result<void> DeployReport(const Context& ctx, const message::DeployReportRequest& req) = 0;
  virtual Result<void> DeployVersion(const Context& ctx, const message::DeployVersionRequest& req) = 0;
  virtual Result<void> EnterStage(const Context& ctx, const message::EnterStageRequest& req) = 0;
  virtual Result<message::ExtractOfflinePkgResponse> ExtractOfflinePkg(
      const Context& ctx, const message::ExtractOfflinePkgRequest& req) = 0;
  virtual Result<message::GatherPackagesInfoResponse> GatherPackagesInfo(const Context& ctx) = 0;
  virtual Result<message::GetDownloadProgressResponse> GetDownloadProgress(
      const Context& ctx, const message::GetDownloadProgressRequest& req) = 0;
  virtual Result<message::VantrelInfo> GetVantrelLoginInfo(const Context& ctx) = 0;
  virtual Result<message::GetRunnerProgressResponse> GetRunnerProgress(
      const Context& ctx, const message::GetRunnerProgressRequest& req) = 0;
  virtual Result<message::GetStatusesV2Response> GetStatusesV2(const Context& ctx) = 0;
  virtual Result<message::GetUpgradePkgListResponse> GetUpgradePkgList(
      const Context& ctx, const message::GetUpgradePkgListRequest& req) = 0;
  virtual Result<void> RetryDownloadComponent(const Context& ctx,
                                              const message::RetryDownloadComponentRequest& req) = 0;
  virtual Result<void> RetryRunner(const Context& ctx, const message::RetryRunnerRequest& req) = 0;
  virtual Result<void> SubmitInstallInfo(const Context& ctx, const message::SubmitInstallInfoRequest& req) = 0;
  virtual Result<void> TerminationCreator(const Context& ctx, const message::TerminationCreatorRequest& req) = 0;
  virtual Result<void> UploadOfflinePkg(const Context& ctx, const message::UploadOfflinePkgRequest& req,
                                        const UploadedFile& pkg) = 0;
};

// What StartDownloader answers: the new downloader's identifier and the
// components it fetches.
struct StartedDownloader {
  std::string downloaderID;
  std::vector<message::Component> components;
};

// The builder's view: the 21 operations above and the steps it drives itself.
class CreatorServiceLogic : public CreatorService {
 public:
  // Fetches the cluster layouts and new_components.yaml of the edition into the
  // configuration directory.
  virtual Result<void> DownloadLayouts() = 0;
  // The releases newer than what `installed` holds, and those not installed.
  virtual Result<std::vector<ReleasePackageInstance>> FilterFeedback(
      const Context& ctx, const std::vector<ReleasePackageInstance>& releases,
      const internal::deliver::deploy::worker::Packages& installed) = 0;
  // The newest release of every package of the layout for `clusterSize` hosts.
  virtual Result<std::vector<ReleasePackageInstance>> GetReleasePackageInstanceWithClusterSize(const Context& ctx,
                                                                                               bool isInstall,
                                                                                               int clusterSize) = 0;
  // Starts downloading `releases` in the background.
  virtual Result<StartedDownloader> StartDownloader(const Context& ctx,
                                                    const std::vector<ReleasePackageInstance>& releases) = 0;
};

}  // namespace creator
