// The package lists of a run and the downloads of its packages.
#include "creator/service.h"

#include <fmt/format.h>

#include "internal/apierrors/apierrors.h"
#include "internal/creator/run_state.h"
#include "internal/edition/edition.h"
#include "kit/path/path.h"
#include "slog/context/context.h"

namespace creator {

using internal::apierrors::NewErrorInternal;
using internal::creator::kErrDownloaderNotRunning;
using internal::creator::kErrOtherDownloader;
using internal::deliver::deploy::worker::Packages;
using kit::gerr::Error;
using kit::gerr::Fail;
using slog::context::LoggerOr;

namespace {

namespace worker = internal::deliver::deploy::worker;

// Returned when a non-install downloader request names no components; install runs build their
// package list themselves, so they never use it.
constexpr char kErrComponentsRequired[] = "params components is required";
// Only for install runs: the internal error text sent back when the release list cannot be built,
// while the real cause goes to the log.
constexpr char kErrPackageList[] = "获取下载包列表失败, 请刷新页面重试";
// The msg of a component whose download progress carries no error, so every progress entry has a
// message.
constexpr char kNoError[] = "<nil>";

// The selector names the agent kAgentDownload; install runs rename it to one of the two install
// variants, and StoredPackageName maps either variant back before downloading.
constexpr char kAgentDownload[] = "agent_download";
constexpr char kAgentDownloadInstall[] = "agent_download_install";
constexpr char kAgentDownloadInstallKavro[] = "agent_download_install_kavro";

// The name a repository package is stored and downloaded under.
std::string StoredPackageName(const std::string& packageName) {
  // Example: with the kavro edition an install list turns "agent_download" into
  // "agent_download_install_kavro"; here it becomes "agent_download" again, so the download URL
  // and local path end in "agent_download.tar.gz". Any other name passes through unchanged.
  if (packageName == kAgentDownloadInstall || packageName == kAgentDownloadInstallKavro) return kAgentDownload;
  return packageName;
}

}  // namespace

// The selector first names the packages that fit the cluster size, then picks the release
// instances for the stored org. Errors from either selector call or from the org lookup are passed
// on unchanged.
Result<std::vector<ReleasePackageInstance>> creatorService::GetReleasePackageInstanceWithClusterSize(const Context& ctx,
                                                                                                     bool isInstall,
                                                                                                     int clusterSize) {
  auto names = deps_.pkgSelector->FetchPackages(clusterSize);
  if (!names) return std::unexpected(names.error());
  // For an install, every entry equal to the plain agent name is renamed per edition, duplicates
  // included, so the install variant is selected; upgrades keep the plain name.
  if (isInstall) {
    const char* agent =
        deps_.edition.CurrentEdition == internal::edition::kKavro ? kAgentDownloadInstallKavro : kAgentDownloadInstall;
    for (std::string& name : *names) {
      if (name == kAgentDownload) name = agent;
    }
  }
  // The org is read only after the names are fetched; its failure is logged here and returned as
  // is.
  auto org = deps_.storage->GetOrg();
  if (!org) {
    LoggerOr(ctx, deps_.logger)->Errorf("get org error, err={}", org.error().Text());
    return std::unexpected(org.error());
  }
  return deps_.pkgSelector->SelectPkg(ctx, *org, *names);
}

// The cluster size is the stored host config's count, narrowed to int.
Result<std::vector<ReleasePackageInstance>> creatorService::getReleasePackageInstance(const Context& ctx,
                                                                                      bool isInstall) {
  auto hosts = deps_.storage->GetHostConfig();
  if (!hosts) return std::unexpected(hosts.error());
  return GetReleasePackageInstanceWithClusterSize(ctx, isInstall, static_cast<int>(hosts->ClusterSize()));
}

// Passes straight to the selector, which weighs the releases against what hosts report installed;
// the context is unused.
Result<std::vector<ReleasePackageInstance>> creatorService::FilterFeedback(
    const Context&, const std::vector<ReleasePackageInstance>& releases, const Packages& installed) {
  return deps_.pkgSelector->FilterFeedback(releases, installed);
}

Result<message::GetUpgradePkgListResponse> creatorService::GetUpgradePkgList(
    const Context& ctx, const message::GetUpgradePkgListRequest& req) {
  // checkRun gates the call on the request's creator ID before anything else is read.
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  auto logger = LoggerOr(ctx, deps_.logger);
  auto releases = getReleasePackageInstance(ctx, false);
  if (!releases) {
    logger->Errorf("get release package instance error, err={}", releases.error().Text());
    return std::unexpected(releases.error());
  }
  // deployReady must succeed before the gatherer is asked for the hosts' packages.
  if (auto ready = deployReady(); !ready) return std::unexpected(ready.error());
  auto inventory = deps_.gather->GatherPkg(ctx);
  if (!inventory) {
    logger->Errorf("[creatorID={}] GatherPkg fail, {}", req.creatorid(), inventory.error().Text());
    return std::unexpected(inventory.error());
  }
  // The hosts' inventories are merged by package name: the first entry seen for a name wins. With
  // two hosts on different versions of one package, currentversion shows whichever came first in
  // the inventory's order.
  Packages installed;
  for (const auto& [_, pkgs] : *inventory) {
    for (const worker::PackagePtr& pkg : pkgs) {
      if (!installed.HasPkg(pkg->Name)) installed.push_back(pkg);
    }
  }
  auto candidates = FilterFeedback(ctx, *releases, installed);
  // A filter failure is wrapped as an internal error carrying its text, unlike the other errors
  // here, which pass on unchanged.
  if (!candidates) return Fail(NewErrorInternal(candidates.error().Text()));
  message::GetUpgradePkgListResponse reply;
  for (const ReleasePackageInstance& release : *candidates) {
    message::UpgradePkg* pkg = reply.add_components();
    pkg->set_name(release.PackageName);
    pkg->set_version(release.VersionName);
    pkg->set_changelog(release.ChangeLog);
    // The installed package is looked up by the component name derived from the release name;
    // without a match currentversion stays unset.
    if (auto current = installed.FindPkg(worker::ComponentName(release.PackageName))) {
      pkg->set_currentversion(current->Version);
    }
  }
  return reply;
}

// For install runs the package list comes from the release selection for the stored host count;
// otherwise the request must name components with versions, which the CMDB client resolves to
// release packages. Either list then starts the downloader.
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
    // An empty component list is refused before any CMDB call.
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
  // The components come from StartDownloader, so the reply names each package by its stored name,
  // not by the release name.
  for (message::Component& c : started->components) *reply.add_components() = std::move(c);
  return reply;
}

// Each release becomes a download job. Example: prefix P, DownloadUrl D and stored name x give the
// URL "P/D/x.tar.gz", and download_dir W gives the local path "W/x/x.tar.gz".
Result<StartedDownloader> creatorService::StartDownloader(const Context& ctx,
                                                          const std::vector<ReleasePackageInstance>& releases) {
  auto logger = LoggerOr(ctx, deps_.logger);
  std::vector<internal::creator::ComponentPackage> pkgs;
  StartedDownloader started;
  for (const ReleasePackageInstance& release : releases) {
    internal::creator::ComponentPackage pkg;
    pkg.Name = StoredPackageName(release.PackageName);
    // The name is checked as a single path segment before it enters the URL and path joins below;
    // one bad name fails the whole call and no downloader is started.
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
  // The jobs are moved into the run state, which starts the downloader with the static dir and
  // thread cap and returns its ID.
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
  // Only the run's current downloader may be polled; an ID from another downloader is logged and
  // refused.
  if (req.downloaderid() != runState_->Info().downloaderID) {
    logger->Error(kErrOtherDownloader);
    return Fail(kErrOtherDownloader);
  }
  message::GetDownloadProgressResponse reply;
  // allDone starts true, so an empty progress list counts as done: status 0 and CompleteDownloader
  // is called.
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
  // 0 means every component reached kDownloadDone, 1 that at least one has not.
  reply.set_status(allDone ? 0 : 1);
  if (allDone) {
    // CompleteDownloader is called on any poll that sees all done; its failure replaces the
    // progress reply with the error.
    if (auto completed = runState_->CompleteDownloader(req.downloaderid()); !completed) {
      logger->Errorf("complete downloader fail, {}", completed.error().Text());
      return std::unexpected(completed.error());
    }
  }
  return reply;
}

Result<void> creatorService::RetryDownloadComponent(const Context& ctx,
                                                    const message::RetryDownloadComponentRequest& req) {
  // The ID must match the current downloader and that downloader must still be running; the first
  // check that fails is logged and returned.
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
  // Only the component names are passed on; the request's versions are ignored, and an empty list
  // is passed on as is.
  std::vector<std::string> names;
  for (const message::Component& c : req.components().components()) names.push_back(c.name());
  runState_->RetryDownload(ctx, std::move(names));
  return {};
}

}  // namespace creator
