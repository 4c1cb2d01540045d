/*
 * Defines the creator routes' path-parameter copiers and body validators. Each copier moves named
 * entries of the route's parameter map into string fields of its request and never fails. Each
 * body validator picks its request's inner message through a mutable accessor and hands it, with
 * the call's required-key check and further-rules hook, to ValidateBody. ValidateBody runs
 * ReadBody and then the hook. BodyReadFailed covers the step before any of these: a body the
 * server could not deliver.
 */
#include "creator/validators/validators.h"

#include <fmt/format.h>

#include "slog/context/context.h"

namespace creator::validators {

using kit::gerr::Result;

namespace {

// A parameter absent from the map leaves the field as it was, so a route without it gives an empty
// string on a fresh request.
void CopyParam(const PathParams& params, const std::string& name, std::string* field) {
  if (auto it = params.find(name); it != params.end()) *field = it->second;
}

// The common steps of every body validator (body.h), then the hook on the
// inner message (handed over cleared).
template <class Inner, class Hook>
Result<void> ValidateBody(const kit::ctx::Context& ctx, std::string_view body, Inner* inner, const RequiredCheck& check,
                          Hook hook) {
  // ReadBody's failure is returned as is, so the hook only sees a message the body was read into.
  if (auto ok = ReadBody(ctx, body, check, inner); !ok) return ok;
  return hook(inner);
}

}  // namespace

// Returns a bare Error, not a Result; the log line uses kGetBodyErrorLog while the returned text
// uses kGetBodyError.
kit::gerr::Error BodyReadFailed(const kit::ctx::Context& ctx, std::string_view why) {
  slog::context::MustGetLogger(ctx)->Errorf(kGetBodyErrorLog, why);
  return kit::gerr::Error(fmt::format(fmt::runtime(kGetBodyError), why));
}

// Names are matched exactly: a route that spells the parameter differently, for example
// "creatorId", leaves the field empty.
void CheckEnvUrlParamValidateAndSetDefault(const PathParams& params, message::CheckEnvRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void CreateDownloaderUrlParamValidateAndSetDefault(const PathParams& params, message::CreateDownloaderRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void CreateRunnerUrlParamValidateAndSetDefault(const PathParams& params, message::CreateRunnerRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
// The only copier that takes "stage" rather than "creatorID".
void EnterStageUrlParamValidateAndSetDefault(const PathParams& params, message::EnterStageRequest* req) {
  CopyParam(params, "stage", req->mutable_stage());
}
void ExtractOfflinePkgUrlParamValidateAndSetDefault(const PathParams& params, message::ExtractOfflinePkgRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
// The two parameters are copied independently; either may be missing without affecting the other.
void GetDownloadProgressUrlParamValidateAndSetDefault(const PathParams& params,
                                                      message::GetDownloadProgressRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
  CopyParam(params, "downloaderID", req->mutable_downloaderid());
}
void GetRunnerProgressUrlParamValidateAndSetDefault(const PathParams& params, message::GetRunnerProgressRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
  CopyParam(params, "runnerID", req->mutable_runnerid());
}
void GetUpgradePkgListUrlParamValidateAndSetDefault(const PathParams& params, message::GetUpgradePkgListRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void RetryDownloadComponentUrlParamValidateAndSetDefault(const PathParams& params,
                                                         message::RetryDownloadComponentRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
  CopyParam(params, "downloaderID", req->mutable_downloaderid());
}
void RetryRunnerUrlParamValidateAndSetDefault(const PathParams& params, message::RetryRunnerRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
  CopyParam(params, "runnerID", req->mutable_runnerid());
}
void SubmitInstallInfoUrlParamValidateAndSetDefault(const PathParams& params, message::SubmitInstallInfoRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void TerminationCreatorUrlParamValidateAndSetDefault(const PathParams& params,
                                                     message::TerminationCreatorRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}

// Example: {"action": 1} fails with "isOnline is required but not set", because action is checked
// first.
Result<void> createCreatorCheckCreatorRequired(const BodyObject& body) { return Require(body, {"action", "isOnline"}); }
// No required keys: any JSON object, an empty one or a null body included, goes on to the proto
// read.
Result<void> createDownloaderCheckComponentsRequired(const BodyObject&) { return {}; }
Result<void> deployReportCheckDeployReportRequired(const BodyObject& body) {
  return Require(body, {"ip", "pkg_name", "status"});
}
Result<void> deployVersionCheckDeployVersionRequired(const BodyObject& body) { return Require(body, {"ip", "data"}); }
Result<void> retryDownloadComponentCheckComponentsRequired(const BodyObject&) { return {}; }

// Every hook accepts unchanged, so a validator's outcome is ReadBody's; a rule added to one runs
// only after the body has been read into the message.
Result<void> createCreatorValidateCreatorStructAndSetDefault(message::Creator*) { return {}; }
Result<void> createDownloaderValidateComponentsStructAndSetDefault(message::Components*) { return {}; }
Result<void> deployReportValidateDeployReportStructAndSetDefault(message::DeployReport*) { return {}; }
Result<void> deployVersionValidateDeployVersionStructAndSetDefault(message::DeployVersion*) { return {}; }
Result<void> retryDownloadComponentValidateComponentsStructAndSetDefault(message::Components*) { return {}; }

// ValidateBody deduces Inner from mutable_creator() and Hook from the function passed, and their
// types must match for the hook call to compile.
Result<void> CreateCreatorPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                         message::CreateCreatorRequest* req) {
  return ValidateBody(ctx, body, req->mutable_creator(), createCreatorCheckCreatorRequired,
                      createCreatorValidateCreatorStructAndSetDefault);
}
Result<void> CreateDownloaderPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                            message::CreateDownloaderRequest* req) {
  return ValidateBody(ctx, body, req->mutable_components(), createDownloaderCheckComponentsRequired,
                      createDownloaderValidateComponentsStructAndSetDefault);
}
Result<void> DeployReportPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                        message::DeployReportRequest* req) {
  return ValidateBody(ctx, body, req->mutable_deployreport(), deployReportCheckDeployReportRequired,
                      deployReportValidateDeployReportStructAndSetDefault);
}
Result<void> DeployVersionPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                         message::DeployVersionRequest* req) {
  return ValidateBody(ctx, body, req->mutable_deployversion(), deployVersionCheckDeployVersionRequired,
                      deployVersionValidateDeployVersionStructAndSetDefault);
}
// Uses the same Components message type as CreateDownloader, but with its own named check and
// hook.
Result<void> RetryDownloadComponentPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                                  message::RetryDownloadComponentRequest* req) {
  return ValidateBody(ctx, body, req->mutable_components(), retryDownloadComponentCheckComponentsRequired,
                      retryDownloadComponentValidateComponentsStructAndSetDefault);
}

}  // namespace creator::validators
