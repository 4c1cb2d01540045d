/*
 * Implements the installation service's operations over shared collaborators. Operations that name
 * a run first check the caller's id against the run state. Each then delegates to the worker,
 * storage, stage machine, gather or info provider, and copies the answer into a reply message.
 * CreateCreator picks an online or offline info provider and registers it with the run state.
 * Later calls such as DownloadLayouts and GetStatusesV2 read that provider back through Info().
 * SubmitInstallInfo stores the host list and then readies the deploy control through deployReady.
 */
#include "creator/service.h"

#include <fmt/format.h>

#include <utility>

#include "creator/validators/host_submission.h"
#include "internal/apierrors/apierrors.h"
#include "internal/creator/run_state.h"
#include "internal/edition/edition.h"
#include "kit/config/config.h"
#include "kit/jsonpb/jsonpb.h"
#include "kit/path/path.h"
#include "slog/context/context.h"

namespace creator {

using internal::apierrors::NewErrorFailedPreCondition;
using internal::apierrors::NewErrorInternal;
using internal::apierrors::NewErrorInvalidArgument;
using internal::creator::kErrCreatorNotRunning;
using internal::creator::kErrOtherCreator;
using kit::gerr::Error;
using kit::gerr::Fail;
using slog::context::LoggerOr;

namespace {

namespace worker = internal::deliver::deploy::worker;

// Error texts sent back to clients. The two mode texts go out with failed-precondition status when
// the requested mode is not available.
constexpr char kErrVantrelInitNotFound[] = "vantrel_init component not found";
constexpr char kErrNotOnline[] = "网络连接检查失败，请检查网络或换成离线模式！";
constexpr char kErrNotOffline[] = "离线包未准备好，请到官网下载离线包安装！";
constexpr char kErrNoVantrelInfo[] = "还没有采集vantrel信息";
constexpr char kVantrelInit[] = "vantrel_init";

// The run's mode is not stored separately; GetStatusesV2 derives isOnline from the provider's
// dynamic type. A null provider casts to null and so reads as offline.
bool IsOnlineProvider(const std::shared_ptr<infoprovider::IInfoProvider>& provider) {
  return dynamic_cast<const infoprovider::OnlineInfoProvider*>(provider.get()) != nullptr;
}

}  // namespace

std::shared_ptr<CreatorServiceLogic> NewCreatorService(CreatorServiceDeps deps) {
  return std::make_shared<creatorService>(std::move(deps));
}

// runState_ is copied from deps_ only after deps_ is built, which works because deps_ is declared
// first. A missing logger becomes a no-op logger, so deps_.logger is never null afterwards.
creatorService::creatorService(CreatorServiceDeps deps) : deps_(std::move(deps)), runState_(deps_.runState) {
  if (!deps_.logger) deps_.logger = slog::NewNop();
}

// The context with a logger in it (the providers read it from there).
Context creatorService::withLogger(const Context& ctx) const {
  return slog::context::WithLogger(ctx, LoggerOr(ctx, deps_.logger));
}

Result<void> creatorService::checkRun(const Context& ctx, const std::string& creatorID) {
  internal::creator::RunInfo info = runState_->Info();
  std::optional<Error> err;
  // The id is compared before the running flag, so a mismatched id gets kErrOtherCreator even when
  // the current run has stopped.
  if (creatorID != info.creatorID) {
    err = Error(kErrOtherCreator);
  } else if (!info.running) {
    err = Error(kErrCreatorNotRunning);
  }
  if (!err) return {};
  LoggerOr(ctx, deps_.logger)->Errorf("trigger creator [creatorID={}] fail, {}", creatorID, err->Text());
  return Fail(*err);
}

Result<message::CheckEnvResponse> creatorService::CheckEnv(const Context& ctx, const message::CheckEnvRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  const std::string& edition = deps_.edition.CurrentEdition;
  const worker::ResourceLimit* limit = nullptr;
  // Only the kPlenar and kKavro editions look up a limit. Any other edition, or one for which
  // ForEdition returns null, is an internal error.
  if (edition == internal::edition::kPlenar || edition == internal::edition::kKavro) {
    limit = deps_.pathConfig.EditionResourceLimit.ForEdition(edition);
  }
  if (limit == nullptr) return Fail(NewErrorInternal(fmt::format("edition {} not match", edition)));
  // The worker gets the edition's memory and disk limits and whether the current run installs; its
  // checkers are moved into the reply in order.
  auto checklist = deps_.worker->CheckEnv(runState_->Info().IsInstall(), limit->MemLimit, limit->DiskLimit);
  if (!checklist) {
    LoggerOr(ctx, deps_.logger)->Errorf("check env fail, {}", checklist.error().Text());
    return std::unexpected(checklist.error());
  }
  message::CheckEnvResponse reply;
  for (message::Checker& checker : *checklist) *reply.add_checklist() = std::move(checker);
  return reply;
}

// Stepping back from the environment check resets the stage machine to none.
Result<void> creatorService::CheckEnvPreviousStep(const Context&) { return deps_.status->EnterNone(); }

Result<message::CheckOnlineModeResponse> creatorService::CheckOnlineMode(const Context& ctx) {
  message::CheckOnlineModeResponse reply;
  auto online = infoprovider::CheckOnline(deps_.config.check_addr, deps_.config.check_online_timeout);
  // An unreachable check address is not an error here: the reply carries isonline false and the
  // failure text as msg.
  if (!online) {
    LoggerOr(ctx, deps_.logger)->Infof("online mode: false, err={}", online.error().Text());
    reply.set_isonline(false);
    reply.set_msg(online.error().Text());
    return reply;
  }
  LoggerOr(ctx, deps_.logger)->Infof("online mode: {}", true);
  reply.set_isonline(true);
  return reply;
}

std::shared_ptr<infoprovider::IInfoProvider> creatorService::decideInfoProvider(bool isOnline) const {
  const auto& org = deps_.pathConfig.OrgRange;
  if (isOnline) {
    return std::make_shared<infoprovider::OnlineInfoProvider>(
        deps_.cmdbClient, deps_.pathConfig.ConfDir,
        infoprovider::LayoutDownloadUri(deps_.downloadConfig.download_url_prefix,
                                        deps_.downloadConfig.components_layout_uri_prefix,
                                        deps_.edition.CurrentEdition),
        org.MinOrg, org.MaxOrg, deps_.edition.CurrentEdition);
  }
  return std::make_shared<infoprovider::OfflineInfoProvider>(deps_.storage, org.MinOrg, org.MaxOrg);
}

Result<message::CreateCreatorResponse> creatorService::CreateCreator(const Context& ctx,
                                                                     const message::CreateCreatorRequest& req) {
  auto logger = LoggerOr(ctx, deps_.logger);
  const bool isOnline = req.creator().isonline();
  const std::string action = message::Creator_Action_Name(req.creator().action());
  // An online run must pass the reachability check now. An offline run is checked only when it
  // installs, where CheckOfflineInstallMode on the static directory must succeed; other offline
  // actions skip both checks.
  if (isOnline) {
    auto online = infoprovider::CheckOnline(deps_.config.check_addr, deps_.config.check_online_timeout);
    if (!online) {
      logger->Errorf("not online mode, {}", online.error().Text());
      return Fail(NewErrorFailedPreCondition(kErrNotOnline));
    }
  } else if (action == internal::creator::kActionInstall &&
             !infoprovider::CheckOfflineInstallMode(deps_.pathConfig.StaticDir)) {
    logger->Error("not offline");
    return Fail(NewErrorFailedPreCondition(kErrNotOffline));
  }
  auto provider = decideInfoProvider(isOnline);
  // The run is registered before the org and layout steps. If one of those fails, the run stays
  // recorded while the client gets the error and no id.
  auto id = runState_->RunCreator(action, provider, deps_.logger, deps_.pathConfig.StaticDir);
  if (!id) {
    logger->Errorf("generate creatorId fail, when action is {}, err: {}", action, id.error().Text());
    return std::unexpected(id.error());
  }
  if (action == internal::creator::kActionInstall) {
    auto org = deps_.storage->GetOrg();
    // An org that cannot be read or is 0 counts as unset: the provider draws one and storage keeps
    // it. An existing nonzero org is kept, so later installs reuse it.
    if (!org || *org == 0) {
      auto drawn = provider->GenerateOrg(withLogger(ctx));
      if (!drawn) return std::unexpected(drawn.error());
      if (auto saved = deps_.storage->SetOrg(*drawn); !saved) return std::unexpected(saved.error());
    }
  }
  if (isOnline) {
    // DownloadLayouts reads the provider back from the run state, so it uses the one registered
    // just above.
    if (auto fetched = DownloadLayouts(); !fetched) return std::unexpected(fetched.error());
  }
  message::CreateCreatorResponse reply;
  reply.set_creatorid(*id);
  return reply;
}

Result<void> creatorService::DownloadLayouts() {
  auto provider = runState_->Info().infoProvider;
  // Without a registered provider there is no run to fetch layouts for.
  if (!provider) return Fail(kErrCreatorNotRunning);
  return provider->DownloadComponentsLayout();
}

Result<void> creatorService::SubmitInstallInfo(const Context& ctx, const message::SubmitInstallInfoRequest& req) {
  auto logger = LoggerOr(ctx, deps_.logger);
  const message::InstallInfo& info = req.installinfo();
  // Validation comes first, so invalid input stores nothing.
  if (auto valid = validators::CheckHostSubmission(info); !valid) {
    logger->Errorf("validate install info fail, {}", valid.error().Text());
    return valid;
  }
  internal::storage::HostConfig config;
  // With a single host, that host is the master whatever masterhost says. For example, hosts [a]
  // gives Master a, and hosts [a, b] with masterhost b gives Master b.
  config.Master = info.hosts_size() == 1 ? info.hosts(0) : info.masterhost();
  config.Slave = info.slavehost();
  // emplace gives the optional list a value before hosts are appended. Every host then shares the
  // same SSH port, user, auth name and password.
  config.HostConfigList.emplace();
  for (const std::string& host : info.hosts()) {
    internal::storage::SingleHostConfig single;
    single.Ip = host;
    single.Port = info.sshport();
    single.Username = info.sshusername();
    single.Auth = message::InstallInfo_SshAuth_Name(info.sshauth());
    single.Password = info.sshpassword();
    // The SSH connection offers a key whenever a key file is named, so one
    // sent beside password authentication is not kept.
    if (info.sshauth() == message::InstallInfo::keyfile) single.KeyFile = info.sshkeyfile();
    config.HostConfigList->push_back(std::move(single));
  }
  // The host list is saved before the deployment is readied. A later failure in deployReady leaves
  // the stored list in place.
  if (auto saved = deps_.storage->SaveHostConfig(config); !saved) {
    logger->Errorf("save install info fail, {}", saved.error().Text());
    return saved;
  }
  return deployReady(std::move(config));
}

Result<void> creatorService::deployReady(std::optional<internal::storage::HostConfig> submitted) {
  worker::NewComponentsConfig components;
  const std::string path = kit::path::Join({deps_.pathConfig.ConfDir, worker::kNewComponentsFileName});
  // new_components.yaml is loaded again on every call. A load error returns before the deploy
  // control is touched.
  if (auto loaded = kit::config::LoadYamlConfig(components, {path}); !loaded) {
    deps_.logger->Errorf("load new components error, err={}", loaded.error().Text());
    return loaded;
  }
  auto& control = runState_->DeployControl();
  const bool isInstall = runState_->Info().IsInstall();
  if (submitted) return control.Ready(isInstall, std::move(components), std::move(*submitted));
  return control.Ready(isInstall, std::move(components));
}

Result<void> creatorService::EnterStage(const Context&, const message::EnterStageRequest& req) {
  const std::string& stage = req.stage();
  // Only the env-check, deploy and get-package stages can be entered by name. Any other string is
  // an invalid argument whose message names it.
  if (stage == internal::status::kStageEnvCheck) return deps_.status->EnterEnvCheck();
  if (stage == internal::status::kStageDeploy) return deps_.status->EnterDeploy();
  if (stage == internal::status::kStageGetPkg) return deps_.status->EnterGetPkg();
  return Fail(NewErrorInvalidArgument(fmt::format("没有{}这个步骤", stage)));
}

Result<message::GetStatusesV2Response> creatorService::GetStatusesV2(const Context&) {
  auto done = deps_.storage->GetInstallDone();
  // A failure to read the install-done flag is reported as an internal error carrying the storage
  // error's text.
  if (!done) return Fail(NewErrorInternal(fmt::format("获取installDone失败，错误详情：{}", done.error().Text())));
  internal::creator::RunInfo info = runState_->Info();
  message::GetStatusesV2Response reply;
  reply.set_installdone(*done);
  reply.set_isinstall(info.IsInstall());
  reply.set_creatorid(info.creatorID);
  reply.set_runnerid(info.runnerID);
  reply.set_downloadid(info.downloaderID);
  reply.set_isonline(IsOnlineProvider(info.infoProvider));
  const std::string stage = deps_.status->GetStatus();
  message::GetStatusesV2Response::Status status;
  // The stage machine's string must exactly name a value of the Status enum. A string that
  // Status_Parse does not know fails the whole call instead of yielding a default status.
  if (!message::GetStatusesV2Response::Status_Parse(stage, &status)) {
    return Fail(NewErrorInternal(fmt::format("should not reach here, status={}", stage)));
  }
  reply.set_status(status);
  return reply;
}

Result<void> creatorService::TerminationCreator(const Context& ctx, const message::TerminationCreatorRequest& req) {
  // When the stage is already none, termination succeeds without checking the id, so a repeated
  // termination also succeeds.
  if (deps_.status->GetStatus() == internal::status::kStageNone) return {};
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return ok;
  auto logger = LoggerOr(ctx, deps_.logger);
  // Order: stage back to none, then install-done marked, then CompleteCreator ends the run. An
  // EnterNone failure stops before the other two; a SetInstallDone failure is only logged.
  if (auto none = deps_.status->EnterNone(); !none) {
    logger->Errorf("enter deploy status error, err={}", none.error().Text());
    return none;
  }
  if (auto marked = deps_.storage->SetInstallDone(); !marked) {
    logger->Errorf("set install done error, err={}", marked.error().Text());
  }
  return runState_->CompleteCreator(req.creatorid());
}

Result<message::GatherPackagesInfoResponse> creatorService::GatherPackagesInfo(const Context& ctx) {
  auto inventory = deps_.gather->GatherPkg(ctx);
  if (!inventory) {
    LoggerOr(ctx, deps_.logger)->Errorf("GatherPkg fail, {}", inventory.error().Text());
    return std::unexpected(inventory.error());
  }
  message::GatherPackagesInfoResponse reply;
  // Each inventory host becomes one list entry, in the inventory's iteration order, with each
  // package's name, version, install path and started flag.
  for (const auto& [host, pkgs] : *inventory) {
    message::HostPkgInfoList* entry = reply.add_list();
    entry->set_host(host);
    for (const worker::PackagePtr& pkg : pkgs) {
      message::PkgInfo* info = entry->add_pkglist();
      info->set_name(pkg->Name);
      info->set_version(pkg->Version);
      info->set_installpath(pkg->InstallPath);
      info->set_isstarted(pkg->IsStarted);
    }
  }
  return reply;
}

Result<message::VantrelInfo> creatorService::GetVantrelLoginInfo(const Context& ctx) {
  auto inventory = deps_.gather->GatherPkg(ctx);
  if (!inventory) return std::unexpected(inventory.error());
  const std::string* host = nullptr;
  for (const auto& [ip, pkgs] : *inventory) {
    if (pkgs.HasPkg(kVantrelInit)) {
      host = &ip;
      break;
    }
  }
  if (host == nullptr) return Fail(NewErrorInternal(kErrVantrelInitNotFound));
  auto login = deps_.gather->GetVantrelLoginInfo();
  // A failed read and an empty Raw both mean the login info is not collected yet. Because the host
  // search runs first, a missing component is reported as an internal error before this check.
  if (!login || login->Raw.empty()) return Fail(NewErrorFailedPreCondition(kErrNoVantrelInfo));
  message::VantrelInfo reply;
  reply.set_user(login->User);
  reply.set_password(login->Password);
  reply.set_url(fmt::format("http://{}", *host));
  return reply;
}

}  // namespace creator
