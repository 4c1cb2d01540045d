/*
 * Builds an offline package. Build checks that the release service is reachable, registers a
 * creator run, settles the organisation, picks the releases to fetch, and stops early when an
 * upgrade finds nothing newer. Otherwise initEnv clears the earlier download, a downloader is
 * started and polled until it finishes, and tarPkg stages static files, layouts and, for an
 * install, scripts and tools. That private directory is packed into <staging>.tar.gz and then
 * removed. All user-facing output, the waits between polls and the clock go through the injected
 * Console, so they can be replaced.
 */
#include "internal/pkgbuilder/pkgbuilder.h"
#include "kit/clock/local_time.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "creator/offline_intake.h"
#include "internal/creator/run_values.h"
#include "internal/deliver/deploy/worker/new_components.h"
#include "internal/deliver/deploy/worker/package_groups.h"
#include "internal/deliver/deploy/worker/package_layout.h"
#include "internal/pkgbuilder/pack.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"

namespace internal::pkgbuilder {

namespace fs = std::filesystem;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// Time between two download-progress polls.
constexpr std::chrono::seconds kPollInterval{5};
constexpr std::string_view kLatestVersion = "You have the latest version! There's no need to upgrade.";
// The top-level directories created in every staging tree, including those that stay empty.
constexpr std::string_view kStagingSubdirs[] = {"data", "static", "conf", "scripts", "tools"};
// The groups initEnv removes from "static" before a download.
constexpr auto& kStaticGroups = deliver::deploy::worker::kDeployedPackageGroups;

// An offline package holds only directories and regular files: a symbolic
// link (or anything else) fails the copy and is named.
kit::gerr::Error Refused(const std::string& path, bool link) {
  return kit::gerr::Error("copy " + path +
                          (link ? ": a symbolic link; an offline package holds only directories and regular files"
                                : ": not a directory or regular file"));
}

// Every copy passes these options, so a link or special file is reported through Refused instead
// of being copied.
const kit::fsx::CopyOptions kPackageCopy{.keepLinks = false, .refuse = Refused};

// The contents of `src` copied into the existing directory `dst`, keeping
// permission bits.
Result<void> CopyContents(const fs::path& src, const fs::path& dst) {
  return kit::fsx::CopyTree(src.string(), dst.string(), kPackageCopy);
}

Result<void> CopyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status does not follow the link, so a link named directly here is refused before
  // CopyTree runs. ec is ignored: a status that cannot be read is not a link, and the path goes on
  // to CopyTree.
  if (fs::is_symlink(fs::symlink_status(from, ec))) return Fail(Refused(from.string(), true));
  return kit::fsx::CopyTree(from.string(), to.string(), kPackageCopy);
}

// A layout of the conf directory: "cluster-N.yaml" or new_components.yaml.
bool IsLayoutFile(const std::string& name) {
  return name == deliver::deploy::worker::kNewComponentsFileName ||
         deliver::deploy::worker::IsClusterLayoutFileName(name);
}

// The layouts of `confDir` copied into `dst`. The rest of the directory is
// the builder's own site and stays out of every package: its conf.yaml (its
// service and repository addresses), and after an installation it made, the
// hosts file with the hosts' SSH passwords and the chosen cluster.yaml.
Result<void> CopyLayouts(const fs::path& confDir, const fs::path& dst) {
  auto names = kit::fsx::ListDir(confDir.string());
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    if (!IsLayoutFile(name)) continue;
    if (auto r = CopyFile(confDir / name, dst / name); !r) return r;
  }
  return {};
}

Result<void> MakeDir(const std::string& path) {
  // chmod after mkdir sets exactly 0755, which mkdir alone would narrow by the umask.
  if (::mkdir(path.c_str(), 0755) != 0) return Fail(kit::fsx::PosixError("mkdir", path, errno));
  if (::chmod(path.c_str(), 0755) != 0) return Fail(kit::fsx::PosixError("chmod", path, errno));
  return {};
}

// Removes a directory tree when the scope ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // Errors from removal are dropped: cleanup runs on every exit path and must not replace the
  // result being returned.
  ~RemoveOnExit() { (void)kit::fsx::RemoveAll(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::string DatedLine(std::string_view msg) { return fmt::format("{} {}", kit::clock::DatedStamp(), msg); }

Console StandardConsole() {
  // Lines go to standard error and are flushed one by one, so progress shows at once.
  return Console{
      .print = [](std::string_view line) { std::cerr << line << '\n'
                                                     << std::flush; },
      .sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
      .now = [] { return std::time(nullptr); },
  };
}

PkgBuilder::PkgBuilder(std::shared_ptr<::creator::CreatorServiceLogic> creatorService, slog::LoggerPtr logger,
                       deliver::deploy::worker::PathConfig pathConfig, std::shared_ptr<storage::IStorage> storage,
                       std::string cmdbHost, Console console)
    : creatorService_(std::move(creatorService)),
      logger_(std::move(logger)),
      pathConfig_(std::move(pathConfig)),
      storage_(std::move(storage)),
      cmdbHost_(std::move(cmdbHost)),
      console_(std::move(console)) {}

Result<BuildOutcome> PkgBuilder::Build(const kit::ctx::Context& ctx, ::message::Creator_Action action,
                                       const deliver::deploy::worker::Packages& installed, int clusterSize,
                                       int64_t org) {
  const bool isInstall = action == ::message::Creator_Action_install;
  // failed logs the action, the cluster size and the error before returning the error.
  auto failed = [&](const kit::gerr::Error& err) {
    logger_->Errorf("build pkg error, action={}, clusterSize={}, err={}", ::message::Creator_Action_Name(action),
                    clusterSize, err.Text());
    return Fail(err);
  };

  auto online = creatorService_->CheckOnlineMode(ctx);
  if (!online) return failed(online.error());
  // An unreachable service is returned without a log line, with a message that names cmdbHost_.
  if (!online->isonline()) return Fail("Connect http://" + cmdbHost_ + " error, please check your network.");

  ::message::CreateCreatorRequest createReq;
  createReq.mutable_creator()->set_action(action);
  // The run is registered as online, which the check above has just confirmed.
  createReq.mutable_creator()->set_isonline(true);
  auto created = creatorService_->CreateCreator(ctx, createReq);
  if (!created) return failed(created.error());
  const std::string creatorID = created->creatorid();

  // An org of 0 means none was given, so the organisation kept in storage is used instead.
  if (org == 0) {
    auto stored = storage_->GetOrg();
    if (!stored) {
      logger_->Errorf("get org error, err={}", stored.error().Text());
      return Fail(stored.error());
    }
    org = *stored;
  }

  if (auto r = creatorService_->DownloadLayouts(); !r) return failed(r.error());
  auto releases = creatorService_->GetReleasePackageInstanceWithClusterSize(ctx, isInstall, clusterSize);
  if (!releases) return failed(releases.error());
  auto wanted = creatorService_->FilterFeedback(ctx, *releases, installed);
  if (!wanted) return failed(wanted.error());
  // An empty list means different things by action: for an install the layout is broken, while for
  // an upgrade everything is already current.
  if (wanted->empty()) {
    if (isInstall) {
      // A layout without packages is broken, not up to date.
      return failed(kit::gerr::Error(fmt::format(
          "no release found for an installation of cluster size {}: the layout lists no package", clusterSize)));
    }
    console_.print(DatedLine(kLatestVersion));
    // Returns before initEnv, so nothing is removed, downloaded or packed.
    return BuildOutcome::kNothingToUpgrade;
  }

  // initEnv has already logged its own error, so it is returned without the second log line that
  // failed would add.
  if (auto r = initEnv(); !r) return Fail(r.error());
  auto downloader = creatorService_->StartDownloader(ctx, *wanted);
  if (!downloader) return failed(downloader.error());
  // Blocks until every component is downloaded or one of them fails; packing then reads what was
  // downloaded.
  if (auto r = queryDownloadProgress(ctx, creatorID, downloader->downloaderID); !r) return failed(r.error());
  if (auto r = tarPkg(isInstall, org); !r) return failed(r.error());
  return BuildOutcome::kPackaged;
}

Result<void> PkgBuilder::initEnv() {
  // The paths are relative and are resolved against the process's working directory.
  for (std::string_view group : kStaticGroups) {
    if (auto removed = kit::fsx::RemoveAll("static/" + std::string(group)); !removed) {
      logger_->Errorf("remove static dir error, err={}", removed.error().Text());
      return removed;
    }
  }
  if (auto removed = kit::fsx::RemoveAll("download"); !removed) {
    logger_->Errorf("remove download dir error, err={}", removed.error().Text());
    return removed;
  }
  // download is created again, empty, so the downloader starts with nothing left from an earlier
  // run.
  if (auto r = MakeDir("download"); !r) {
    logger_->Errorf("create download dir error, err={}", r.error().Text());
    return r;
  }
  return {};
}

Result<void> PkgBuilder::queryDownloadProgress(const kit::ctx::Context& ctx, const std::string& creatorID,
                                               const std::string& downloaderID) {
  ::message::GetDownloadProgressRequest req;
  req.set_creatorid(creatorID);
  req.set_downloaderid(downloaderID);
  for (;;) {
    auto progress = creatorService_->GetDownloadProgress(ctx, req);
    if (!progress) {
      logger_->Errorf("download error, err={}", progress.error().Text());
      return Fail(progress.error());
    }
    // A status of 0 means the download is finished and is checked before the components are looked
    // at.
    if (progress->status() == 0) return {};
    int done = 0;
    int pending = 0;
    std::string running;
    for (const auto& c : progress->components()) {
      switch (c.status()) {
        case internal::creator::kDownloadDone: ++done; break;
        case internal::creator::kDownloadRunning:
          // Running components are joined by spaces, so two of them give "a: 40% b: 10%".
          running += fmt::format("{}{}: {}%", running.empty() ? "" : " ", c.name(), c.percent());
          break;
        case internal::creator::kDownloadFailed: {
          std::string text = fmt::format("{} download error, please retry", c.name());
          console_.print(text);
          // The first failed component ends the polling, with its name printed and returned.
          return Fail(text);
        }
        case internal::creator::kDownloadPending: ++pending; break;
        default: break;
      }
    }
    // Pending components are shown by their count, so that a download the
    // pool never starts is visible instead of a silent wait.
    if (!running.empty() || pending > 0) {
      // With 3 of 5 done, one running and one pending, the line reads "Download(3/5): a: 40%, 1
      // pending".
      std::string line = fmt::format("Download({}/{}): {}", done, progress->components_size(), running);
      if (pending > 0) line += fmt::format("{}{} pending", running.empty() ? "" : ", ", pending);
      console_.print(line);
    }
    // The loop has no bound: it ends only on status 0, a service error or a failed component.
    console_.sleep(kPollInterval);
  }
}

Result<void> PkgBuilder::tarPkg(bool isInstall, int64_t org) {
  console_.print("Packaging...");
  // The name joins the organisation and the current Unix seconds, so org 42 gives
  // "vantrel-private-42-<seconds>".
  const std::string staging = fmt::format("vantrel-private-{}-{}", org, console_.now());
  // mkdir fails when the name exists, so two builds for one organisation in the same second never
  // share a staging tree.
  if (auto r = MakeDir(staging); !r) return r;
  // The cleanup is set up only after MakeDir succeeds, so a directory that already had this name
  // is never removed.
  RemoveOnExit cleanup(staging);
  if (auto r = stage(staging, isInstall); !r) return r;
  const std::string archive = staging + ".tar.gz";
  // The archive sits beside the staging directory and outlives its removal, and PackDir will not
  // overwrite an existing one.
  if (auto r = PackDir(staging, archive); !r) return r;
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) return Fail("getwd: " + ec.message());
  // The printed path joins the working directory with the relative staging name and adds the
  // archive suffix.
  console_.print(fmt::format("Package successfully! Path：{}.tar.gz", kit::path::Join({wd.string(), staging})));
  return {};
}

Result<void> PkgBuilder::stage(const std::string& staging, bool isInstall) {
  const fs::path top = staging;
  for (std::string_view sub : kStagingSubdirs) {
    if (auto r = MakeDir((top / sub).string()); !r) return r;
  }
  // The merx file at the staging root records whether the package is for an install or an upgrade.
  if (auto r = kit::fsx::WriteFileAtomic((top / ::creator::kMerxFileName).string(),
                                         ::creator::EncodeMerxFile({.is_install = isInstall}), 0644);
      !r) {
    return r;
  }
  // Static files go into both kinds of package.
  if (auto r = CopyContents(pathConfig_.StaticDir, top / "static"); !r) return r;
  if (isInstall) {
    if (auto r = CopyLayouts(pathConfig_.ConfDir, top / "conf"); !r) return r;
    if (auto r = CopyContents(pathConfig_.ScriptsDir, top / "scripts"); !r) return r;
    return CopyContents(pathConfig_.ToolsDir, top / "tools");
  }
  // An upgrade carries the layouts only; conf_dir counts from the root when
  // relative and is used as it is when absolute.
  for (int size : {1, 3, 5, 7}) {
    const fs::path layout = fs::path(pathConfig_.ConfDir) / fmt::format("cluster-{}.yaml", size);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(layout, ec))) continue;
    if (auto r = CopyFile(layout, top / "conf" / layout.filename()); !r) return r;
  }
  const fs::path newComponents = fs::path(pathConfig_.ConfDir) / deliver::deploy::worker::kNewComponentsFileName;
  // Unlike the cluster layouts, new_components.yaml is not checked for existence first; it goes
  // straight to CopyFile.
  return CopyFile(newComponents, top / "conf" / deliver::deploy::worker::kNewComponentsFileName);
}

}  // namespace internal::pkgbuilder
