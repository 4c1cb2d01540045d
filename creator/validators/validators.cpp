#include "creator/validators/validators.h"

#include <fmt/format.h>

#include <initializer_list>

#include "kit/jsonpb/jsonpb.h"
#include "slog/context/context.h"

namespace creator::validators {

using kit::gerr::Result;

namespace {

void CopyParam(const PathParams& params, const std::string& name, std::string* field) {
  if (auto it = params.find(name); it != params.end()) *field = it->second;
}

const char* KindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "not an object";
  }
}

// The body as a JSON object; "null" is an object without keys.
Result<BodyObject> DecodeObject(std::string_view body) {
  BodyObject object;
  try {
    object = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return kit::gerr::Fail(e.what());
  }
  if (object.is_null()) return BodyObject::object();
  if (!object.is_object()) return kit::gerr::Fail(std::string("the body is ") + KindOf(object) + ", not a JSON object");
  return object;
}

Result<void> Require(const BodyObject& body, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (!body.contains(key)) return kit::gerr::Fail(std::string(key) + std::string(kRequiredSuffix));
  return {};
}

// The common steps of every body validator: decode, required keys, the inner
// message (handed over cleared), the hook.
template <class Inner, class Check, class Hook>
Result<void> ValidateBody(const kit::ctx::Context& ctx, std::string_view body, Inner* inner, Check check, Hook hook) {
  auto object = DecodeObject(body);
  if (!object) {
    slog::context::MustGetLogger(ctx)->Errorf(kJsonUnmarshalErrorLog, object.error().Text());
    return kit::gerr::Fail(fmt::format(fmt::runtime(kJsonUnmarshalError), object.error().Text()));
  }
  if (auto ok = check(*object); !ok) return ok;
  if (auto ok = kit::jsonpb::FromJSON(*object, inner); !ok) {
    slog::context::MustGetLogger(ctx)->Errorf(kJsonpbUnmarshalErrorLog, ok.error().Text());
    return ok;
  }
  return hook(inner);
}

}  // namespace

kit::gerr::Error BodyReadFailed(const kit::ctx::Context& ctx, std::string_view why) {
  slog::context::MustGetLogger(ctx)->Errorf(kGetBodyErrorLog, why);
  return kit::gerr::Error(fmt::format(fmt::runtime(kGetBodyError), why));
}

void CheckEnvUrlParamValidateAndSetDefault(const PathParams& params, message::CheckEnvRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void CreateDownloaderUrlParamValidateAndSetDefault(const PathParams& params, message::CreateDownloaderRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void CreateRunnerUrlParamValidateAndSetDefault(const PathParams& params, message::CreateRunnerRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
void EnterStageUrlParamValidateAndSetDefault(const PathParams& params, message::EnterStageRequest* req) {
  CopyParam(params, "stage", req->mutable_stage());
}
void ExtractOfflinePkgUrlParamValidateAndSetDefault(const PathParams& params, message::ExtractOfflinePkgRequest* req) {
  CopyParam(params, "creatorID", req->mutable_creatorid());
}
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

Result<void> createCreatorCheckCreatorRequired(const BodyObject& body) { return Require(body, {"action", "isOnline"}); }
Result<void> createDownloaderCheckComponentsRequired(const BodyObject&) { return {}; }
Result<void> deployReportCheckDeployReportRequired(const BodyObject& body) {
  return Require(body, {"ip", "pkg_name", "status"});
}
Result<void> deployVersionCheckDeployVersionRequired(const BodyObject& body) { return Require(body, {"ip", "data"}); }
Result<void> retryDownloadComponentCheckComponentsRequired(const BodyObject&) { return {}; }
Result<void> submitInstallInfoCheckInstallInfoRequired(const BodyObject& body) {
  return Require(body, {"nodeType", "hosts", "sshAuth", "sshPort", "sshUsername"});
}

Result<void> createCreatorValidateCreatorStructAndSetDefault(message::Creator*) { return {}; }
Result<void> createDownloaderValidateComponentsStructAndSetDefault(message::Components*) { return {}; }
Result<void> deployReportValidateDeployReportStructAndSetDefault(message::DeployReport*) { return {}; }
Result<void> deployVersionValidateDeployVersionStructAndSetDefault(message::DeployVersion*) { return {}; }
Result<void> retryDownloadComponentValidateComponentsStructAndSetDefault(message::Components*) { return {}; }
Result<void> submitInstallInfoValidateInstallInfoStructAndSetDefault(message::InstallInfo*) { return {}; }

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
Result<void> RetryDownloadComponentPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                                  message::RetryDownloadComponentRequest* req) {
  return ValidateBody(ctx, body, req->mutable_components(), retryDownloadComponentCheckComponentsRequired,
                      retryDownloadComponentValidateComponentsStructAndSetDefault);
}
Result<void> SubmitInstallInfoPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                             message::SubmitInstallInfoRequest* req) {
  return ValidateBody(ctx, body, req->mutable_installinfo(), submitInstallInfoCheckInstallInfoRequired,
                      submitInstallInfoValidateInstallInfoStructAndSetDefault);
}

}  // namespace creator::validators
