#pragma once
// The HTTP face of the creator service: 21 routes at the root, each handled by
// a method named like the service operation it calls. A handler builds the
// route's request message, copies the path parameters, validates and decodes
// the JSON body where the route takes one:
//   POST /creator
//   POST /creator/:creatorID
//   POST /creator/:creatorID/downloader
//   POST /creator/:creatorID/downloader/:downloaderID
//   POST /api/v1/deploy/report
//   POST /api/v1/deploy_version
// or streams the uploaded package to disk (POST /offline/upload-pkg), then
// calls the service with the request's context, and answers the route's
// envelope or the error reply (creator/reply.h). A validation failure is a
// 400 invalid-argument reply and the service is not called.
//
// The controller holds no state of its own: any number of requests may run
// its handlers at once; what they share lives in the service.

#include <memory>
#include <string>

#include "creator/service_interfaces.h"
#include "kit/http/engine.h"
#include "slog/logger.h"

namespace creator {

class CreatorController {
 public:
  // `uploadDir` holds the temporary files of uploads (the system's temp
  // directory by default).
  CreatorController(slog::LoggerPtr logger, std::shared_ptr<CreatorService> service, std::string uploadDir = "");

  // Adds the 21 routes to `engine`, in the order of the API's route table.
  void Register(kit::http::Engine& engine);

  void SubmitInstallInfo(kit::http::Exchange& ex);
  void TerminationCreator(kit::http::Exchange& ex);
  void GatherPackagesInfo(kit::http::Exchange& ex);
  void GetDownloadProgress(kit::http::Exchange& ex);
  void EnterStage(kit::http::Exchange& ex);
  void CreateCreator(kit::http::Exchange& ex);
  void UploadOfflinePkg(kit::http::Exchange& ex);
  void GetUpgradePkgList(kit::http::Exchange& ex);
  void GetRunnerProgress(kit::http::Exchange& ex);
  void GetStatusesV2(kit::http::Exchange& ex);
  void ExtractOfflinePkg(kit::http::Exchange& ex);
  void DeployReport(kit::http::Exchange& ex);
  void DeployVersion(kit::http::Exchange& ex);
  void CheckEnv(kit::http::Exchange& ex);
  void CheckEnvPreviousStep(kit::http::Exchange& ex);
  void RetryRunner(kit::http::Exchange& ex);
  void GetVantrelLoginInfo(kit::http::Exchange& ex);
  void CreateDownloader(kit::http::Exchange& ex);
  void CheckOnlineMode(kit::http::Exchange& ex);
  void RetryDownloadComponent(kit::http::Exchange& ex);
  void CreateRunner(kit::http::Exchange& ex);

 private:
  slog::LoggerPtr logger_;  // the application logger; handlers log through the request's
  std::shared_ptr<CreatorService> service_;
  std::string uploadDir_;
};

}  // namespace creator
