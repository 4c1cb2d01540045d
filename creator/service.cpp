#include "creator/service.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <utility>

#include "creator/message/deploy_version.pb.h"
#include "internal/apierrors/apierrors.h"
#include "internal/command/address.h"
#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/progress.h"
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
using internal::creator::kErrDownloaderNotRunning;
using internal::creator::kErrOtherCreator;
using internal::creator::kErrOtherDownloader;
using internal::creator::kErrRetryRunner;
using internal::deliver::deploy::worker::Packages;
using kit::gerr::Error;
using kit::gerr::Fail;
// The logger of the request, or the process logger when the context has none.
using slog::context::LoggerOr;

namespace {

namespace worker = internal::deliver::deploy::worker;

constexpr char kErrComponentsRequired[] = "params components is required";
constexpr char kErrVantrelInitNotFound[] = "vantrel_init component not found";
constexpr char kErrNotOnline[] = "网络连接检查失败，请检查网络或换成离线模式！";
constexpr char kErrNotOffline[] = "离线包未准备好，请到官网下载离线包安装！";
constexpr char kErrNoVantrelInfo[] = "还没有采集vantrel信息";
constexpr char kErrPackageList[] = "获取下载包列表失败, 请刷新页面重试";
constexpr char kNoError[] = "<nil>";
constexpr char kRedacted[] = "******";

constexpr char kAgentDownload[] = "agent_download";
constexpr char kAgentDownloadInstall[] = "agent_download_install";
constexpr char kAgentDownloadInstallKavro[] = "agent_download_install_kavro";
constexpr char kVantrelInit[] = "vantrel_init";

// The context with a logger in it (the providers read it from there).
Context WithSomeLogger(const Context& ctx, const slog::LoggerPtr& fallback) {
  return slog::context::WithLogger(ctx, LoggerOr(ctx, fallback));
}

// The name a repository package is stored and downloaded under.
std::string StoredPackageName(const std::string& packageName) {
  if (packageName == kAgentDownloadInstall || packageName == kAgentDownloadInstallKavro) return kAgentDownload;
  return packageName;
}

// The checks of the submitted values that the rules of validateInstallInfo
// do not cover; invalid arguments.
Result<void> checkInstallInfoValues(const message::InstallInfo& info) {
  if (!message::InstallInfo_SshAuth_IsValid(info.sshauth())) {
    return Fail(NewErrorInvalidArgument(
        fmt::format("sshAuth {} is neither password (0) nor keyfile (1)", static_cast<int>(info.sshauth()))));
  }
  for (const std::string& host : info.hosts()) {
    if (!internal::command::IsHostAddress(host)) {
      return Fail(NewErrorInvalidArgument(fmt::format("host {:?} is neither an IP address nor a host name", host)));
    }
  }
  for (const std::string& host : {info.masterhost(), info.slavehost()}) {
    if (!host.empty() && !internal::command::IsHostAddress(host)) {
      return Fail(NewErrorInvalidArgument(fmt::format("host {:?} is neither an IP address nor a host name", host)));
    }
  }
  if (info.sshport() < 1 || info.sshport() > 65535) {
    return Fail(NewErrorInvalidArgument(fmt::format("sshPort {} is outside 1-65535", info.sshport())));
  }
  if (info.sshauth() == message::InstallInfo::keyfile) {
    struct stat st {};
    if (::stat(info.sshkeyfile().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(info.sshkeyfile().c_str(), R_OK) != 0) {
      return Fail(
          NewErrorInvalidArgument(fmt::format("sshKeyfile {} is not a readable regular file", info.sshkeyfile())));
    }
  }
  return {};
}

bool IsOnlineProvider(const std::shared_ptr<infoprovider::IInfoProvider>& provider) {
  return dynamic_cast<const infoprovider::OnlineInfoProvider*>(provider.get()) != nullptr;
}

// Whether `ip` is a host of the stored host list.
bool IsSubmittedHost(const internal::storage::IStorage& storage, const std::string& ip) {
  auto config = storage.GetHostConfig();
  return config && config->FindSingleHostConfigByIp(ip) != nullptr;
}

}  // namespace

std::shared_ptr<CreatorServiceLogic> NewCreatorService(CreatorServiceDeps deps) {
  return std::make_shared<creatorService>(std::move(deps));
}

creatorService::creatorService(CreatorServiceDeps deps)
    : creatorService(std::move(deps), internal::creator::DefaultRunState()) {}

creatorService::creatorService(CreatorServiceDeps deps, std::shared_ptr<internal::creator::RunState> runState)
    : deps_(std::move(deps)), runState_(std::move(runState)) {
  if (!deps_.logger) deps_.logger = slog::NewNop();
}

Result<void> creatorService::checkRun(const Context& ctx, const std::string& creatorID) {
  internal::creator::RunInfo info = runState_->Info();
  std::optional<Error> err;
  if (creatorID != info.creatorID) {
    err = Error(kErrOtherCreator);
  } else if (!info.running) {
    err = Error(kErrCreatorNotRunning);
  }
  if (!err) return {};
  LoggerOr(ctx, deps_.logger)->Errorf("trigger creator [creatorID={}] fail, {}", creatorID, err->Text());
  return Fail(*err);
}

// ---- runs, hosts and stages ----

Result<message::CheckEnvResponse> creatorService::CheckEnv(const Context& ctx, const message::CheckEnvRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  const std::string edition = internal::edition::CurrentEdition();
  const worker::ResourceLimit* limit = nullptr;
  if (edition == internal::edition::kPlenar || edition == internal::edition::kKavro) {
    limit = deps_.pathConfig.EditionResourceLimit.ForEdition(edition);
  }
  if (limit == nullptr) return Fail(NewErrorInternal(fmt::format("edition {} not match", edition)));
  auto checklist = deps_.worker->CheckEnv(runState_->Info().IsInstall(), limit->MemLimit, limit->DiskLimit);
  if (!checklist) {
    LoggerOr(ctx, deps_.logger)->Errorf("check env fail, {}", checklist.error().Text());
    return std::unexpected(checklist.error());
  }
  message::CheckEnvResponse reply;
  for (message::Checker& checker : *checklist) *reply.add_checklist() = std::move(checker);
  return reply;
}

Result<void> creatorService::CheckEnvPreviousStep(const Context&) { return deps_.status->EnterNone(); }

Result<message::CheckOnlineModeResponse> creatorService::CheckOnlineMode(const Context& ctx) {
  message::CheckOnlineModeResponse reply;
  auto online = infoprovider::CheckOnline(deps_.config.check_addr, deps_.config.check_online_timeout);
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
                                        internal::edition::CurrentEdition()),
        org.MinOrg, org.MaxOrg);
  }
  return std::make_shared<infoprovider::OfflineInfoProvider>(deps_.storage, org.MinOrg, org.MaxOrg);
}

Result<message::CreateCreatorResponse> creatorService::CreateCreator(const Context& ctx,
                                                                     const message::CreateCreatorRequest& req) {
  auto logger = LoggerOr(ctx, deps_.logger);
  const bool isOnline = req.creator().isonline();
  const std::string action = message::Creator_Action_Name(req.creator().action());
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
  auto id = runState_->RunCreator(action, provider, deps_.logger, deps_.pathConfig.StaticDir);
  if (!id) {
    logger->Errorf("generate creatorId fail, when action is {}, err: {}", action, id.error().Text());
    return std::unexpected(id.error());
  }
  if (action == internal::creator::kActionInstall) {
    auto org = deps_.storage->GetOrg();
    if (!org || *org == 0) {
      auto drawn = provider->GenerateOrg(WithSomeLogger(ctx, deps_.logger));
      if (!drawn) return std::unexpected(drawn.error());
      if (auto saved = deps_.storage->SetOrg(*drawn); !saved) return std::unexpected(saved.error());
    }
  }
  if (isOnline) {
    if (auto fetched = DownloadLayouts(); !fetched) return std::unexpected(fetched.error());
  }
  message::CreateCreatorResponse reply;
  reply.set_creatorid(*id);
  return reply;
}

Result<void> creatorService::DownloadLayouts() {
  auto provider = runState_->Info().infoProvider;
  if (!provider) return Fail(kErrCreatorNotRunning);
  return provider->DownloadComponentsLayout();
}

Result<void> validateInstallInfo(const message::InstallInfo& info) {
  const bool password = info.sshauth() == message::InstallInfo::password;
  const bool keyfile = info.sshauth() == message::InstallInfo::keyfile;
  if (password && info.sshpassword().empty()) {
    return Fail("sshPassword should not be empty when sshAuth is password");
  }
  if (keyfile && info.sshkeyfile().empty()) return Fail("sshKeyfile should not be empty when sshAuth is keyfile");
  if (info.hosts_size() != info.nodetype()) return Fail("the number of hosts should be equals to nodeType");
  if (info.nodetype() == 1) return {};
  if (info.masterhost().empty() || info.slavehost().empty()) {
    return Fail("masterHost/slaveHost should not be empty when nodeType is cluster model");
  }
  if (info.masterhost() == info.slavehost()) return Fail("masterHost and slaveHost cannot be the same");
  const std::set<std::string> hosts(info.hosts().begin(), info.hosts().end());
  if (!hosts.contains(info.masterhost())) return Fail("masterHost not found in hosts");
  if (!hosts.contains(info.slavehost())) return Fail("slaveHost not found in hosts");
  return {};
}

Result<void> creatorService::SubmitInstallInfo(const Context& ctx, const message::SubmitInstallInfoRequest& req) {
  auto logger = LoggerOr(ctx, deps_.logger);
  const message::InstallInfo& info = req.installinfo();
  auto valid = validateInstallInfo(info);
  if (valid) valid = checkInstallInfoValues(info);
  if (!valid) {
    logger->Errorf("validate install info fail, {}", valid.error().Text());
    return valid;
  }
  internal::storage::HostConfig config;
  config.Master = info.hosts_size() == 1 ? info.hosts(0) : info.masterhost();
  config.Slave = info.slavehost();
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
  if (auto saved = deps_.storage->SaveHostConfig(config); !saved) {
    logger->Errorf("save install info fail, {}", saved.error().Text());
    return saved;
  }
  return deployReady();
}

Result<void> creatorService::deployReady() {
  worker::NewComponentsConfig components;
  const std::string path = kit::path::Join({deps_.pathConfig.ConfDir, worker::kNewComponentsFileName});
  if (auto loaded = kit::config::LoadYamlConfig(components, {path}); !loaded) {
    deps_.logger->Errorf("load new components error, err={}", loaded.error().Text());
    return loaded;
  }
  return runState_->DeployControl().Ready(deps_.worker, deps_.storage, deps_.logger, runState_->Info().IsInstall(),
                                          std::move(components), deps_.config.parallelism, deps_.gather,
                                          deps_.pathConfig);
}

Result<void> creatorService::EnterStage(const Context&, const message::EnterStageRequest& req) {
  const std::string& stage = req.stage();
  if (stage == internal::status::kStageEnvCheck) return deps_.status->EnterEnvCheck();
  if (stage == internal::status::kStageDeploy) return deps_.status->EnterDeploy();
  if (stage == internal::status::kStageGetPkg) return deps_.status->EnterGetPkg();
  return Fail(NewErrorInvalidArgument(fmt::format("没有{}这个步骤", stage)));
}

Result<message::GetStatusesV2Response> creatorService::GetStatusesV2(const Context&) {
  auto done = deps_.storage->GetInstallDone();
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
  if (!message::GetStatusesV2Response::Status_Parse(stage, &status)) {
    return Fail(NewErrorInternal(fmt::format("should not reach here, status={}", stage)));
  }
  reply.set_status(status);
  return reply;
}

Result<void> creatorService::TerminationCreator(const Context& ctx, const message::TerminationCreatorRequest& req) {
  if (deps_.status->GetStatus() == internal::status::kStageNone) return {};
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return ok;
  auto logger = LoggerOr(ctx, deps_.logger);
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
  if (!login || login->Raw.empty()) return Fail(NewErrorFailedPreCondition(kErrNoVantrelInfo));
  message::VantrelInfo reply;
  reply.set_user(login->User);
  reply.set_password(login->Password);
  reply.set_url(fmt::format("http://{}", *host));
  return reply;
}

// ---- package lists and downloads ----

Result<std::vector<ReleasePackageInstance>> creatorService::GetReleasePackageInstanceWithClusterSize(const Context& ctx,
                                                                                                     bool isInstall,
                                                                                                     int clusterSize) {
  auto names = deps_.pkgSelector->FetchPackages(clusterSize);
  if (!names) return std::unexpected(names.error());
  if (isInstall) {
    const char* agent = internal::edition::CurrentEdition() == internal::edition::kKavro ? kAgentDownloadInstallKavro
                                                                                         : kAgentDownloadInstall;
    for (std::string& name : *names) {
      if (name == kAgentDownload) name = agent;
    }
  }
  auto org = deps_.storage->GetOrg();
  if (!org) {
    LoggerOr(ctx, deps_.logger)->Errorf("get org error, err={}", org.error().Text());
    return std::unexpected(org.error());
  }
  return deps_.pkgSelector->SelectPkg(ctx, *org, *names);
}

Result<std::vector<ReleasePackageInstance>> creatorService::getReleasePackageInstance(const Context& ctx,
                                                                                      bool isInstall) {
  auto hosts = deps_.storage->GetHostConfig();
  if (!hosts) return std::unexpected(hosts.error());
  return GetReleasePackageInstanceWithClusterSize(ctx, isInstall, static_cast<int>(hosts->ClusterSize()));
}

Result<std::vector<ReleasePackageInstance>> creatorService::FilterFeedback(
    const Context&, const std::vector<ReleasePackageInstance>& releases, const Packages& installed) {
  return deps_.pkgSelector->FilterFeedback(releases, installed);
}

Result<message::GetUpgradePkgListResponse> creatorService::GetUpgradePkgList(
    const Context& ctx, const message::GetUpgradePkgListRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  auto logger = LoggerOr(ctx, deps_.logger);
  auto releases = getReleasePackageInstance(ctx, false);
  if (!releases) {
    logger->Errorf("get release package instance error, err={}", releases.error().Text());
    return std::unexpected(releases.error());
  }
  if (auto ready = deployReady(); !ready) return std::unexpected(ready.error());
  auto inventory = deps_.gather->GatherPkg(ctx);
  if (!inventory) {
    logger->Errorf("[creatorID={}] GatherPkg fail, {}", req.creatorid(), inventory.error().Text());
    return std::unexpected(inventory.error());
  }
  Packages installed;
  for (const auto& [_, pkgs] : *inventory) {
    for (const worker::PackagePtr& pkg : pkgs) {
      if (!installed.HasPkg(pkg->Name)) installed.push_back(pkg);
    }
  }
  auto candidates = FilterFeedback(ctx, *releases, installed);
  if (!candidates) return Fail(NewErrorInternal(candidates.error().Text()));
  message::GetUpgradePkgListResponse reply;
  for (const ReleasePackageInstance& release : *candidates) {
    message::UpgradePkg* pkg = reply.add_components();
    pkg->set_name(release.PackageName);
    pkg->set_version(release.VersionName);
    pkg->set_changelog(release.ChangeLog);
    if (auto current = installed.FindPkg(worker::ComponentName(release.PackageName))) {
      pkg->set_currentversion(current->Version);
    }
  }
  return reply;
}

Result<message::CreateDownloaderResponse> creatorService::CreateDownloader(
    const Context& ctx, const message::CreateDownloaderRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  std::vector<ReleasePackageInstance> releases;
  if (runState_->Info().IsInstall()) {
    auto list = getReleasePackageInstance(ctx, true);
    if (!list) {
      LoggerOr(ctx, deps_.logger)->Errorf("get release package instance error, err={}", list.error().Text());
      return Fail(NewErrorInternal(kErrPackageList));
    }
    releases = std::move(*list);
  } else {
    if (req.components().components_size() == 0) return Fail(kErrComponentsRequired);
    std::vector<ReleasePackageInstance> pairs;
    for (const message::Component& c : req.components().components()) {
      ReleasePackageInstance pair;
      pair.PackageName = c.name();
      pair.VersionName = c.version();
      pairs.push_back(std::move(pair));
    }
    auto list = deps_.cmdbClient->GetReleasePackages(ctx, pairs);
    if (!list) return std::unexpected(list.error());
    releases = std::move(*list);
  }
  auto started = StartDownloader(ctx, releases);
  if (!started) return std::unexpected(started.error());
  message::CreateDownloaderResponse reply;
  reply.set_downloaderid(started->downloaderID);
  for (message::Component& c : started->components) *reply.add_components() = std::move(c);
  return reply;
}

Result<StartedDownloader> creatorService::StartDownloader(const Context& ctx,
                                                          const std::vector<ReleasePackageInstance>& releases) {
  auto logger = LoggerOr(ctx, deps_.logger);
  std::vector<internal::creator::ComponentPackage> pkgs;
  StartedDownloader started;
  for (const ReleasePackageInstance& release : releases) {
    internal::creator::ComponentPackage pkg;
    pkg.Name = StoredPackageName(release.PackageName);
    if (auto ok = internal::creator::CheckPathSegment("package name", pkg.Name); !ok) {
      logger->Errorf("generate downloaderID fail, {}", ok.error().Text());
      return std::unexpected(ok.error());
    }
    pkg.Version = release.VersionName;
    pkg.DownloadURL =
        fmt::format("{}/{}/{}.tar.gz", deps_.downloadConfig.download_url_prefix, release.DownloadUrl, pkg.Name);
    pkg.DownloadPath = kit::path::Join({deps_.downloadConfig.download_dir, pkg.Name, pkg.Name + ".tar.gz"});
    pkg.GroupName = release.Group;
    message::Component component;
    component.set_name(pkg.Name);
    component.set_version(pkg.Version);
    started.components.push_back(std::move(component));
    pkgs.push_back(std::move(pkg));
  }
  auto id = runState_->RunDownloader(ctx, deps_.pathConfig.StaticDir, std::move(pkgs),
                                     deps_.downloadConfig.download_max_threads);
  if (!id) {
    logger->Errorf("generate downloaderID fail, {}", id.error().Text());
    return std::unexpected(id.error());
  }
  started.downloaderID = *id;
  return started;
}

Result<message::GetDownloadProgressResponse> creatorService::GetDownloadProgress(
    const Context& ctx, const message::GetDownloadProgressRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  auto logger = LoggerOr(ctx, deps_.logger);
  if (req.downloaderid() != runState_->Info().downloaderID) {
    logger->Error(kErrOtherDownloader);
    return Fail(kErrOtherDownloader);
  }
  message::GetDownloadProgressResponse reply;
  bool allDone = true;
  for (const internal::creator::DownloadProgress& p : runState_->GetDownloadProgress()) {
    message::ComponentDownloadProgress* entry = reply.add_components();
    entry->set_name(p.Name);
    entry->set_version(p.Version);
    entry->set_status(p.Status);
    entry->set_percent(p.Percent);
    entry->set_msg(p.Err ? p.Err->Text() : kNoError);
    if (p.Err) logger->Errorf("get [component={}] download progress error, {}", p.Name, p.Err->Text());
    allDone = allDone && p.Status == internal::creator::kDownloadDone;
  }
  reply.set_status(allDone ? 0 : 1);
  if (allDone) {
    if (auto completed = runState_->CompleteDownloader(req.downloaderid()); !completed) {
      logger->Errorf("complete downloader fail, {}", completed.error().Text());
      return std::unexpected(completed.error());
    }
  }
  return reply;
}

Result<void> creatorService::RetryDownloadComponent(const Context& ctx,
                                                    const message::RetryDownloadComponentRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return ok;
  internal::creator::RunInfo info = runState_->Info();
  std::optional<Error> err;
  if (req.downloaderid() != info.downloaderID) {
    err = Error(kErrOtherDownloader);
  } else if (!info.downloaderRunning) {
    err = Error(kErrDownloaderNotRunning);
  }
  if (err) {
    LoggerOr(ctx, deps_.logger)
        ->Errorf("trigger downloader [downloaderID={}] fail, {}", req.downloaderid(), err->Text());
    return Fail(*err);
  }
  std::vector<std::string> names;
  for (const message::Component& c : req.components().components()) names.push_back(c.name());
  runState_->RetryDownload(ctx, std::move(names));
  return {};
}

// ---- deployment runs ----

Result<message::CreateRunnerResponse> creatorService::CreateRunner(const Context& ctx,
                                                                   const message::CreateRunnerRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  auto id = runState_->RunRunner(ctx, *deps_.worker);
  if (!id) {
    LoggerOr(ctx, deps_.logger)->Errorf("generate runnerID fail, {}", id.error().Text());
    return std::unexpected(id.error());
  }
  message::CreateRunnerResponse reply;
  reply.set_runnerid(*id);
  return reply;
}

Result<message::GetRunnerProgressResponse> creatorService::GetRunnerProgress(
    const Context& ctx, const message::GetRunnerProgressRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  auto progress = runState_->DeployControl().GetProgress();
  if (!progress) return std::unexpected(progress.error());
  std::string msg = progress->ToMsg();
  if (progress->Status == internal::deliver::deploy::kStatusDone && runState_->Info().IsInstall()) {
    auto org = deps_.storage->GetOrg();
    if (!org) return std::unexpected(org.error());
    if (runState_->ClaimCustomerReport(req.creatorid())) {
      // Finished on every way out, so that a report cut short is tried again.
      struct Outcome {
        internal::creator::RunState& state;
        const std::string& creatorID;
        bool made = false;
        ~Outcome() { state.FinishCustomerReport(creatorID, made); }
      } outcome{*runState_, req.creatorid()};
      auto provider = runState_->Info().infoProvider;
      auto reported = provider ? provider->ReportCustomerInfo(WithSomeLogger(ctx, deps_.logger), *org) : Result<void>{};
      outcome.made = reported || reported.error().Is(internal::cmdb::InstanceAlreadyExists());
      if (!outcome.made) {
        LoggerOr(ctx, deps_.logger)->Errorf("report customer info fail, {}", reported.error().Text());
      }
    }
    msg = fmt::format("{}\n{}", msg, deps_.gather->GetVantrelInfo());
  }
  message::GetRunnerProgressResponse reply;
  reply.mutable_progress()->set_status(progress->Status);
  reply.mutable_progress()->set_msg(msg);
  return reply;
}

Result<void> creatorService::RetryRunner(const Context& ctx, const message::RetryRunnerRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return ok;
  // The runner checks that the deployment failed and starts it again in one
  // step, so that two retries at once start one deployment.
  auto retried = runState_->RetryRunner(ctx);
  if (!retried && retried.error().Text() == kErrRetryRunner) {
    LoggerOr(ctx, deps_.logger)->Errorf("retry runner [runnerID={}] fail, {}", req.runnerid(), kErrRetryRunner);
  }
  return retried;
}

// ---- host reports ----

Result<void> creatorService::DeployReport(const Context& ctx, const message::DeployReportRequest& req) {
  const message::DeployReport& report = req.deployreport();
  if (!IsSubmittedHost(*deps_.storage, report.ip())) {
    return Fail(NewErrorInvalidArgument(fmt::format("ip {:?} is not a host of the submitted host list", report.ip())));
  }
  int code = internal::deliver::deploy::kStatusFailed;
  if (report.status() == "ok") {
    code = internal::deliver::deploy::kStatusDone;
  } else if (report.status() == "not begin") {
    code = internal::deliver::deploy::kStatusPending;
  }
  const auto subTime = static_cast<int32_t>(static_cast<int64_t>(report.end_time()) - report.start_time());
  LoggerOr(ctx, deps_.logger)
      ->Infof(
          "worker report, org:{}, ip:{}, pkg_name:{}, status:{}, current:{}, total:{}, start_time:{}, end_time:{}, "
          "sub_time:{}, msg:{}\n",
          report.org(), report.ip(), report.pkg_name(), report.status(), report.current(), report.total(),
          report.start_time(), report.end_time(), subTime, report.msg());
  return runState_->DeployControl().SetProgress(ctx, report.ip(), worker::PackageName(report.pkg_name()), code,
                                                report.msg());
}

Result<void> creatorService::DeployVersion(const Context& ctx, const message::DeployVersionRequest& req) {
  const message::DeployVersion& version = req.deployversion();
  if (!IsSubmittedHost(*deps_.storage, version.ip())) {
    return Fail(NewErrorInvalidArgument(fmt::format("ip {:?} is not a host of the submitted host list", version.ip())));
  }
  message::DeployVersion logged = version;
  if (!logged.data().vantrel_info().empty()) logged.mutable_data()->set_vantrel_info(kRedacted);
  auto text = kit::jsonpb::Marshal(logged);
  LoggerOr(ctx, deps_.logger)->Infof("deploy_version report:{}", text ? *text : text.error().Text());

  Packages pkgs;
  for (const message::DeployPkgVersion& entry : version.data().all_pkg()) {
    auto pkg = std::make_shared<worker::Package>();
    pkg->Name = entry.name();
    pkg->InstallPath = entry.install_path();
    pkg->Version = entry.version();
    pkg->IsStarted = entry.is_started();
    for (const message::Service& s : entry.service_list()) pkg->ServiceList.push_back(worker::Service{s.name(), 0});
    for (const message::Dependency& d : entry.dependencies()) {
      pkg->Dependencies.push_back(
          worker::NewDependency(d.name(), false, d.version(), {d.editions().begin(), d.editions().end()}));
    }
    for (const message::StartDependency& d : entry.start_dependencies()) {
      pkg->StartDependencies.push_back(
          worker::NewStartDependency(d.name(), {d.editions().begin(), d.editions().end()}));
    }
    pkgs.push_back(std::move(pkg));
  }
  deps_.gather->SetClientPackages(version.ip(), std::move(pkgs));
  if (!version.data().vantrel_info().empty()) (void)deps_.gather->SetVantrelInfo(version.data().vantrel_info());
  if (version.org() != 0) return deps_.storage->SetOrg(version.org());
  return {};
}

}  // namespace creator
