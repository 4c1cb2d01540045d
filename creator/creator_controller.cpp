/*
 * Exposes the creator service over HTTP. Register binds each route to a member handler through a
 * lambda that captures the controller. Each handler follows one path: it fills a request message
 * from path parameters and, on routes with a body validator, from the body, calls the service with
 * the request context, and passes the result to Answer. Answer sends the route's envelope with
 * only its data set, or the error reply. BodyValid answers 400 or 413 and stops the handler before
 * the service is called, while the upload route streams its body into a temporary file instead.
 */
#include "creator/creator_controller.h"

#include <filesystem>
#include <utility>

#include "creator/message/check_env_response_api_response.pb.h"
#include "creator/message/check_online_mode_response_api_response.pb.h"
#include "creator/message/create_creator_response_api_response.pb.h"
#include "creator/message/create_downloader_response_api_response.pb.h"
#include "creator/message/create_runner_response_api_response.pb.h"
#include "creator/message/empty_api_response.pb.h"
#include "creator/message/extract_offline_pkg_response_api_response.pb.h"
#include "creator/message/gather_packages_info_response_api_response.pb.h"
#include "creator/message/get_download_progress_response_api_response.pb.h"
#include "creator/message/get_runner_progress_response_api_response.pb.h"
#include "creator/message/get_statuses_v2_response_api_response.pb.h"
#include "creator/message/get_upgrade_pkg_list_response_api_response.pb.h"
#include "creator/message/vantrel_info_api_response.pb.h"
#include "creator/reply.h"
#include "creator/upload.h"
#include "creator/validators/host_submission.h"
#include "creator/validators/validators.h"
#include "internal/apierrors/apierrors.h"

namespace creator {

using kit::gerr::Result;
using kit::http::Exchange;
namespace v = validators;

namespace {

// The route's envelope with only `data` set, or the error reply.
template <class Envelope, class Data>
void Answer(Exchange& ex, Result<Data> result) {
  // The caller names Envelope for each route and Data is deduced from the result; an error result
  // never builds an envelope.
  if (!result) return ReplyError(ex.res, result.error());
  Envelope envelope;
  *envelope.mutable_data() = std::move(*result);
  ReplyEnvelope(ex.res, envelope);
}

// Calls that name no envelope can only resolve here, since Envelope cannot be deduced; a success
// sends an empty envelope.
void Answer(Exchange& ex, const Result<void>& result) {
  if (!result) return ReplyError(ex.res, result.error());
  ReplyEnvelope(ex.res, message::EmptyApiResponse());
}

// Runs a body validator; on failure answers 400 (413 for a body past the
// engine's bound) and returns false.
template <class Validate, class Req>
bool BodyValid(Exchange& ex, Validate validate, Req* req) {
  // A body the engine failed to read is answered before any validator runs, so a partial body is
  // never parsed.
  if (ex.body_fault) {
    auto failed = v::BodyReadFailed(ex.ctx, ex.body_fault->text);
    // `too_large` marks a body past the engine's bound and gets 413 with the engine's text; other
    // read faults get 400 with the text from BodyReadFailed.
    if (ex.body_fault->too_large) {
      ReplyTooLarge(ex.res, ex.body_fault->text);
    } else {
      ReplyInvalidArgument(ex.res, failed.Text());
    }
    return false;
  }
  // The validator fills `req` from the raw body, and its error text becomes the 400 message.
  auto ok = validate(ex.ctx, ex.req.body, req);
  if (ok) return true;
  ReplyInvalidArgument(ex.res, ok.error().Text());
  return false;
}

}  // namespace

CreatorController::CreatorController(slog::LoggerPtr logger, std::shared_ptr<CreatorService> service,
                                     std::string uploadDir)
    : logger_(std::move(logger)), service_(std::move(service)), uploadDir_(std::move(uploadDir)) {
  // An empty directory falls back to the system temporary directory, so uploads always have a
  // place to land.
  if (uploadDir_.empty()) uploadDir_ = std::filesystem::temp_directory_path().string();
}

void CreatorController::Register(kit::http::Engine& engine) {
  // Wraps a member-function pointer in a handler that captures `this`; the controller must outlive
  // the engine's use of these routes.
  auto bind = [this](void (CreatorController::*handler)(Exchange&)) {
    return [this, handler](Exchange& ex) { (this->*handler)(ex); };
  };
  // The third argument names the route; one path may carry several methods, e.g. POST and DELETE
  // on /creator/:creatorID.
  engine.Handle("POST", "/creator/:creatorID", "SubmitInstallInfo", bind(&CreatorController::SubmitInstallInfo));
  engine.Handle("DELETE", "/creator/:creatorID", "TerminationCreator", bind(&CreatorController::TerminationCreator));
  engine.Handle("GET", "/gather", "GatherPackagesInfo", bind(&CreatorController::GatherPackagesInfo));
  engine.Handle("GET", "/creator/:creatorID/downloader/:downloaderID", "GetDownloadProgress",
                bind(&CreatorController::GetDownloadProgress));
  engine.Handle("PUT", "/stage/:stage", "EnterStage", bind(&CreatorController::EnterStage));
  engine.Handle("POST", "/creator", "CreateCreator", bind(&CreatorController::CreateCreator));
  // The only streaming route: its body is not buffered, so UploadOfflinePkg reads it through
  // `content_reader` and BodyValid is not used.
  engine.HandleStreaming("POST", "/offline/upload-pkg", "UploadOfflinePkg", bind(&CreatorController::UploadOfflinePkg));
  engine.Handle("GET", "/creator/:creatorID/listing", "GetUpgradePkgList", bind(&CreatorController::GetUpgradePkgList));
  engine.Handle("GET", "/creator/:creatorID/runner/:runnerID", "GetRunnerProgress",
                bind(&CreatorController::GetRunnerProgress));
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2", bind(&CreatorController::GetStatusesV2));
  engine.Handle("GET", "/offline/extract-pkg/:creatorID", "ExtractOfflinePkg",
                bind(&CreatorController::ExtractOfflinePkg));
  engine.Handle("POST", "/api/v1/deploy/report", "DeployReport", bind(&CreatorController::DeployReport));
  engine.Handle("POST", "/api/v1/deploy_version", "DeployVersion", bind(&CreatorController::DeployVersion));
  engine.Handle("GET", "/creator/:creatorID/checklist", "CheckEnv", bind(&CreatorController::CheckEnv));
  engine.Handle("POST", "/check-env-previous-step", "CheckEnvPreviousStep",
                bind(&CreatorController::CheckEnvPreviousStep));
  engine.Handle("POST", "/creator/:creatorID/runner/:runnerID", "RetryRunner", bind(&CreatorController::RetryRunner));
  engine.Handle("GET", "/api/v1/vantrel-info", "GetVantrelLoginInfo", bind(&CreatorController::GetVantrelLoginInfo));
  engine.Handle("POST", "/creator/:creatorID/downloader", "CreateDownloader",
                bind(&CreatorController::CreateDownloader));
  engine.Handle("GET", "/online", "CheckOnlineMode", bind(&CreatorController::CheckOnlineMode));
  engine.Handle("POST", "/creator/:creatorID/downloader/:downloaderID", "RetryDownloadComponent",
                bind(&CreatorController::RetryDownloadComponent));
  engine.Handle("POST", "/creator/:creatorID/runner", "CreateRunner", bind(&CreatorController::CreateRunner));
}

// Path parameters go into `req` first, and the body validator then fills the same message.
void CreatorController::SubmitInstallInfo(Exchange& ex) {
  message::SubmitInstallInfoRequest req;
  v::SubmitInstallInfoUrlParamValidateAndSetDefault(ex.params, &req);
  if (!BodyValid(ex, v::SubmitInstallInfoPostParamValidateAndSetDefault, &req)) return;
  Answer(ex, service_->SubmitInstallInfo(ex.ctx, req));
}

// DELETE carries no body; the creator id comes from the path alone.
void CreatorController::TerminationCreator(Exchange& ex) {
  message::TerminationCreatorRequest req;
  v::TerminationCreatorUrlParamValidateAndSetDefault(ex.params, &req);
  Answer(ex, service_->TerminationCreator(ex.ctx, req));
}

void CreatorController::GatherPackagesInfo(Exchange& ex) {
  Answer<message::GatherPackagesInfoResponseApiResponse>(ex, service_->GatherPackagesInfo(ex.ctx));
}

void CreatorController::GetDownloadProgress(Exchange& ex) {
  message::GetDownloadProgressRequest req;
  v::GetDownloadProgressUrlParamValidateAndSetDefault(ex.params, &req);
  Answer<message::GetDownloadProgressResponseApiResponse>(ex, service_->GetDownloadProgress(ex.ctx, req));
}

void CreatorController::EnterStage(Exchange& ex) {
  message::EnterStageRequest req;
  v::EnterStageUrlParamValidateAndSetDefault(ex.params, &req);
  // The path's stage is the only input; the call names no envelope, so a success sends the empty
  // one.
  Answer(ex, service_->EnterStage(ex.ctx, req));
}

// Body only: the route has no path parameter, so no URL validator runs.
void CreatorController::CreateCreator(Exchange& ex) {
  message::CreateCreatorRequest req;
  if (!BodyValid(ex, v::CreateCreatorPostParamValidateAndSetDefault, &req)) return;
  Answer<message::CreateCreatorResponseApiResponse>(ex, service_->CreateCreator(ex.ctx, req));
}

void CreatorController::UploadOfflinePkg(Exchange& ex) {
  message::UploadOfflinePkgRequest req;
  // Without a content reader the body cannot be streamed, so the request is refused with 400
  // before any file is made.
  if (ex.content_reader == nullptr) return ReplyInvalidArgument(ex.res, std::string(kNotMultipartError));
  // The temporary file goes when `upload` does: after the service returned,
  // whatever the outcome.
  PkgUpload upload = PkgUpload::Receive(ex.req, *ex.content_reader, uploadDir_);
  // Every Failure value has a case and each case returns the reply; only kNone reaches the
  // service.
  switch (upload.failure()) {
    // `req` stays empty here; the service gets the received file from `upload`.
    case PkgUpload::Failure::kNone: return Answer(ex, service_->UploadOfflinePkg(ex.ctx, req, upload.file()));
    case PkgUpload::Failure::kWrite:
      // The engine still reads the rest of the body, so the connection stays usable.
      return ReplyError(ex.res, internal::apierrors::NewErrorInternal(upload.error()));
    // Running out of room is reported like an oversize body, with 413.
    case PkgUpload::Failure::kNoRoom: return ReplyTooLarge(ex.res, upload.error());
    case PkgUpload::Failure::kBadBody: return ReplyInvalidArgument(ex.res, upload.error());
    // Falls through: a non-multipart body and a body without the package file both get 400.
    case PkgUpload::Failure::kNotMultipart:
    case PkgUpload::Failure::kNoPkgFile: return ReplyInvalidArgument(ex.res, upload.error());
  }
}

void CreatorController::GetUpgradePkgList(Exchange& ex) {
  message::GetUpgradePkgListRequest req;
  v::GetUpgradePkgListUrlParamValidateAndSetDefault(ex.params, &req);
  Answer<message::GetUpgradePkgListResponseApiResponse>(ex, service_->GetUpgradePkgList(ex.ctx, req));
}

void CreatorController::GetRunnerProgress(Exchange& ex) {
  message::GetRunnerProgressRequest req;
  v::GetRunnerProgressUrlParamValidateAndSetDefault(ex.params, &req);
  Answer<message::GetRunnerProgressResponseApiResponse>(ex, service_->GetRunnerProgress(ex.ctx, req));
}

void CreatorController::GetStatusesV2(Exchange& ex) {
  Answer<message::GetStatusesV2ResponseApiResponse>(ex, service_->GetStatusesV2(ex.ctx));
}

void CreatorController::ExtractOfflinePkg(Exchange& ex) {
  message::ExtractOfflinePkgRequest req;
  v::ExtractOfflinePkgUrlParamValidateAndSetDefault(ex.params, &req);
  Answer<message::ExtractOfflinePkgResponseApiResponse>(ex, service_->ExtractOfflinePkg(ex.ctx, req));
}

// Body only; a validation failure answers 400 and the service is not called.
void CreatorController::DeployReport(Exchange& ex) {
  message::DeployReportRequest req;
  if (!BodyValid(ex, v::DeployReportPostParamValidateAndSetDefault, &req)) return;
  Answer(ex, service_->DeployReport(ex.ctx, req));
}

void CreatorController::DeployVersion(Exchange& ex) {
  message::DeployVersionRequest req;
  if (!BodyValid(ex, v::DeployVersionPostParamValidateAndSetDefault, &req)) return;
  Answer(ex, service_->DeployVersion(ex.ctx, req));
}

void CreatorController::CheckEnv(Exchange& ex) {
  message::CheckEnvRequest req;
  v::CheckEnvUrlParamValidateAndSetDefault(ex.params, &req);
  Answer<message::CheckEnvResponseApiResponse>(ex, service_->CheckEnv(ex.ctx, req));
}

// Takes no request message; only the context reaches the service.
void CreatorController::CheckEnvPreviousStep(Exchange& ex) { Answer(ex, service_->CheckEnvPreviousStep(ex.ctx)); }

void CreatorController::RetryRunner(Exchange& ex) {
  message::RetryRunnerRequest req;
  v::RetryRunnerUrlParamValidateAndSetDefault(ex.params, &req);
  Answer(ex, service_->RetryRunner(ex.ctx, req));
}

void CreatorController::GetVantrelLoginInfo(Exchange& ex) {
  Answer<message::VantrelInfoApiResponse>(ex, service_->GetVantrelLoginInfo(ex.ctx));
}

// Like SubmitInstallInfo: path parameters first, then the body into the same message.
void CreatorController::CreateDownloader(Exchange& ex) {
  message::CreateDownloaderRequest req;
  v::CreateDownloaderUrlParamValidateAndSetDefault(ex.params, &req);
  if (!BodyValid(ex, v::CreateDownloaderPostParamValidateAndSetDefault, &req)) return;
  Answer<message::CreateDownloaderResponseApiResponse>(ex, service_->CreateDownloader(ex.ctx, req));
}

void CreatorController::CheckOnlineMode(Exchange& ex) {
  Answer<message::CheckOnlineModeResponseApiResponse>(ex, service_->CheckOnlineMode(ex.ctx));
}

void CreatorController::RetryDownloadComponent(Exchange& ex) {
  message::RetryDownloadComponentRequest req;
  v::RetryDownloadComponentUrlParamValidateAndSetDefault(ex.params, &req);
  if (!BodyValid(ex, v::RetryDownloadComponentPostParamValidateAndSetDefault, &req)) return;
  Answer(ex, service_->RetryDownloadComponent(ex.ctx, req));
}

void CreatorController::CreateRunner(Exchange& ex) {
  message::CreateRunnerRequest req;
  v::CreateRunnerUrlParamValidateAndSetDefault(ex.params, &req);
  // Path parameters only: this POST route reads no body.
  Answer<message::CreateRunnerResponseApiResponse>(ex, service_->CreateRunner(ex.ctx, req));
}

}  // namespace creator
