#pragma once
// Request validators of the creator routes: path-parameter copiers and JSON
// body validators, one per call, named after the call they serve.
//
// A path-parameter validator copies each named path parameter into the
// request field of the same name; nothing is checked and it never fails.
//
// A body validator reads the raw body in this order and stops at the first
// failure, logging it through the request's logger at error level:
//   - a body that could not be read (BodyReadFailed): "获取body失败， err=<why>";
//   - decode it as a JSON object ("null" counts as an object without keys);
//     failure: "json解析body失败， err=<decoder text>";
//   - check the call's required top-level keys in order, by exact spelling and
//     presence only (null counts as present): "<key> is required but not set";
//   - read the body into the request's inner message in the proto3 JSON mapping
//     of kit/jsonpb (unknown keys ignored); failure: the decoder's text;
//   - run the call's further-rules hook (none of the calls has further rules).
// The returned error's text is the message of the invalid-argument reply.
// The first three steps are body.h's.
//
// The host submission (POST /creator/:creatorID) is checked in
// host_submission.h, its body validator included.
//
// Validators keep no state; they may run on any number of threads at once.
// The context must carry a logger (slog/context).

#include <map>
#include <string>
#include <string_view>

#include "creator/message/check_env_request.pb.h"
#include "creator/message/create_creator_request.pb.h"
#include "creator/message/create_downloader_request.pb.h"
#include "creator/message/create_runner_request.pb.h"
#include "creator/message/deploy_report_request.pb.h"
#include "creator/message/deploy_version_request.pb.h"
#include "creator/message/enter_stage.pb.h"
#include "creator/message/extract_offline_pkg_request.pb.h"
#include "creator/message/get_download_progress_request.pb.h"
#include "creator/message/get_runner_progress_request.pb.h"
#include "creator/message/get_upgrade_pkg_list_request.pb.h"
#include "creator/message/retry_download_component_request.pb.h"
#include "creator/message/retry_runner_request.pb.h"
#include "creator/message/submit_install_info_request.pb.h"
#include "creator/message/termination_creator_request.pb.h"
#include "creator/validators/body.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace creator::validators {

// Named path parameters of the matched route (":creatorID" -> "creatorID").
using PathParams = std::map<std::string, std::string>;

inline constexpr std::string_view kGetBodyErrorLog = "get body error, err={}";
inline constexpr std::string_view kGetBodyError = "获取body失败， err={}";
// Path parameters.
void CheckEnvUrlParamValidateAndSetDefault(const PathParams& params, message::CheckEnvRequest* req);
void CreateDownloaderUrlParamValidateAndSetDefault(const PathParams& params, message::CreateDownloaderRequest* req);
void CreateRunnerUrlParamValidateAndSetDefault(const PathParams& params, message::CreateRunnerRequest* req);
void EnterStageUrlParamValidateAndSetDefault(const PathParams& params, message::EnterStageRequest* req);
void ExtractOfflinePkgUrlParamValidateAndSetDefault(const PathParams& params, message::ExtractOfflinePkgRequest* req);
void GetDownloadProgressUrlParamValidateAndSetDefault(const PathParams& params,
                                                      message::GetDownloadProgressRequest* req);
void GetRunnerProgressUrlParamValidateAndSetDefault(const PathParams& params, message::GetRunnerProgressRequest* req);
void GetUpgradePkgListUrlParamValidateAndSetDefault(const PathParams& params, message::GetUpgradePkgListRequest* req);
void RetryDownloadComponentUrlParamValidateAndSetDefault(const PathParams& params,
                                                         message::RetryDownloadComponentRequest* req);
void RetryRunnerUrlParamValidateAndSetDefault(const PathParams& params, message::RetryRunnerRequest* req);
void SubmitInstallInfoUrlParamValidateAndSetDefault(const PathParams& params, message::SubmitInstallInfoRequest* req);
void TerminationCreatorUrlParamValidateAndSetDefault(const PathParams& params, message::TerminationCreatorRequest* req);

// Bodies. A body that could not be read: logs why and returns the failure.
kit::gerr::Error BodyReadFailed(const kit::ctx::Context& ctx, std::string_view why);
kit::gerr::Result<void> CreateCreatorPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                                    message::CreateCreatorRequest* req);
kit::gerr::Result<void> CreateDownloaderPostParamValidateAndSetDefault(const kit::ctx::Context& ctx,
                                                                       std::string_view body,
                                                                       message::CreateDownloaderRequest* req);
kit::gerr::Result<void> DeployReportPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                                   message::DeployReportRequest* req);
kit::gerr::Result<void> DeployVersionPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                                    message::DeployVersionRequest* req);
kit::gerr::Result<void> RetryDownloadComponentPostParamValidateAndSetDefault(
    const kit::ctx::Context& ctx, std::string_view body, message::RetryDownloadComponentRequest* req);

// Required-key checks over the decoded body object.
kit::gerr::Result<void> createCreatorCheckCreatorRequired(const BodyObject& body);
kit::gerr::Result<void> createDownloaderCheckComponentsRequired(const BodyObject& body);
kit::gerr::Result<void> deployReportCheckDeployReportRequired(const BodyObject& body);
kit::gerr::Result<void> deployVersionCheckDeployVersionRequired(const BodyObject& body);
kit::gerr::Result<void> retryDownloadComponentCheckComponentsRequired(const BodyObject& body);

// Further-rules hooks over the decoded inner message.
kit::gerr::Result<void> createCreatorValidateCreatorStructAndSetDefault(message::Creator* creator);
kit::gerr::Result<void> createDownloaderValidateComponentsStructAndSetDefault(message::Components* components);
kit::gerr::Result<void> deployReportValidateDeployReportStructAndSetDefault(message::DeployReport* report);
kit::gerr::Result<void> deployVersionValidateDeployVersionStructAndSetDefault(message::DeployVersion* version);
kit::gerr::Result<void> retryDownloadComponentValidateComponentsStructAndSetDefault(message::Components* components);

}  // namespace creator::validators
