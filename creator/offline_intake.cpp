/*
 * Carries out an offline intake under one mutex: both entry points open an archive and hand the
 * stream to untarAndValidateOfflinePkg. That function asks the run to Begin, empties and refills
 * the unpack area within entry and byte bounds, finds the package's top directory, checks its
 * marker against the run and then its YAML, stages the allowed entries over the working directory,
 * and removes both areas. Two ScopeExit guards tie End and the emptying of the unpack area to
 * every exit taken after each guard is set up. Each step logs its own failure and turns it into
 * the API error the caller returns.
 */
#include "creator/offline_intake.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "creator/package_yaml.h"
#include "creator/room.h"
#include "creator/staged_copy.h"
#include "internal/apierrors/apierrors.h"
#include "internal/creator/package_files.h"
#include "internal/creator/run_state.h"
#include "internal/untar/untar.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"
#include "slog/context/context.h"

namespace creator {

namespace fs = std::filesystem;
using internal::apierrors::NewErrorFailedPreCondition;
using internal::apierrors::NewErrorInternal;
using internal::apierrors::NewErrorInvalidArgument;
using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// Linear, exact and case-sensitive search of the names in kOfflinePkgEntries.
bool IsPackageEntry(std::string_view name) {
  return std::find(kOfflinePkgEntries.begin(), kOfflinePkgEntries.end(), name) != kOfflinePkgEntries.end();
}

constexpr char kErrNoTopDir[] = "解压路径下找不到目录";
// A YAML file of the package that a later stage could not read.
constexpr char kErrPackageYaml[] = "离线包文件解析失败，err={}";

// The service's own configuration, which no package replaces.
constexpr std::string_view kKeptConfFiles[] = {"conf/conf.yaml", "conf/conf.default.yaml"};

// Runs a function when the scope ends.
class ScopeExit {
 public:
  // The function runs once, in the destructor; copying is deleted so two copies cannot both run
  // it. Destructors are noexcept by default, so a function that throws would end the program.
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

// What one package may unpack to: the unpack area's file system takes it
// whole, and so does the working directory's when it is another one (the
// staged copy lands there).
Result<internal::untar::Limits> UnpackLimits(const std::string& tmp) {
  // Only the entry bound is fixed; the byte bound and its reason come from the file systems below.
  internal::untar::Limits limits{.maxEntries = kMaxPackageEntries};
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) return Fail("free space: working directory unknown: " + ec.message());
  auto area = RoomAt(tmp);
  if (!area) return Fail(area.error());
  auto work = RoomAt(wd);
  if (!work) return Fail(work.error());
  // The working directory's room is used only when it lies on another device and is smaller.
  // Example: area 500 MiB on device 1, working directory 200 MiB on device 2 gives a 200 MiB
  // bound; with both on device 1 the area's own figure is used.
  const Room& tight = work->device != area->device && work->bytes < area->bytes ? *work : *area;
  limits.maxBytes = tight.bytes;
  limits.maxBytesReason = tight.reason;
  return limits;
}

// The package group directories now in `groups.dir`; none when it does not
// exist.
Result<std::vector<fs::path>> GroupDirs(const IntakeRun::PackageGroups& groups) {
  // An empty directory fails the intake here, before anything is unpacked into the working
  // directory.
  if (groups.dir.empty()) return Fail("the static directory is not known before the first run");
  std::vector<fs::path> dirs;
  std::error_code ec;
  // A missing static directory gives no groups rather than an error. The second test follows
  // links, so a link to a directory passes, but any other existing entry is refused.
  if (!fs::exists(fs::symlink_status(groups.dir, ec))) return dirs;
  if (!fs::is_directory(fs::status(groups.dir, ec))) return Fail("open " + groups.dir + ": not a directory");
  for (const std::string& name : groups.names) {
    const fs::path dir = fs::path(groups.dir) / name;
    // symlink_status does not follow links, so only real directories of the run's group names are
    // handed to the copy. Other names are left out without a word.
    if (fs::is_directory(fs::symlink_status(dir, ec))) dirs.push_back(dir);
  }
  return dirs;
}

// Copies the format's entries of `top` over `wd` (StagedCopy), leaving out
// the dot entries, entries foreign to the format and the service's own
// configuration files.
Result<void> CopyOver(slog::Logger& logger, const std::string& top, const fs::path& wd,
                      std::vector<fs::path> groupDirs) {
  auto entries = kit::fsx::ListDir(top);
  if (!entries) return Fail(StagedCopyError("nothing copied", entries.error().Text()));
  StagedCopyRequest request{.top = top, .names = {}, .wd = wd, .groupDirs = std::move(groupDirs)};
  for (const auto& name : *entries) {
    // Dot entries are dropped silently and foreign entries with a warning, so names holds only
    // format names.
    if (name.starts_with(".")) continue;
    if (!IsPackageEntry(name)) {
      logger.Warnf("offline package entry {} skipped: not part of the package format", name);
      continue;
    }
    request.names.push_back(name);
  }
  // Example: a top directory holding only ".git" and "README" yields no names and fails here,
  // before anything is staged.
  if (request.names.empty()) {
    return Fail(StagedCopyError("nothing copied", "the package's top directory holds no entry to copy"));
  }
  // The kept files are deleted from the unpacked tree inside the unpack area, so the copy cannot
  // carry them over the service's own. The area is removed after the intake anyway.
  for (std::string_view kept : kKeptConfFiles) {
    const fs::path carried = fs::path(top) / kept;
    std::error_code ec;
    // symlink_status also finds a link of that name, and that link is removed rather than
    // followed.
    if (!fs::exists(fs::symlink_status(carried, ec))) continue;
    logger.Warnf("offline package entry {} skipped: the service keeps its own", kept);
    if (auto removed = kit::fsx::RemoveAll(carried); !removed) {
      return Fail(StagedCopyError("nothing copied", removed.error().Text()));
    }
  }
  return StagedCopy(request, logger);
}

// The steps of an intake, in order. Each logs what failed and answers the
// API error the caller returns.

// Removes one of the intake's areas whole.
Result<void> RemoveArea(slog::Logger& logger, const std::string& path) {
  // One removal failure becomes an internal error with the removal's text.
  if (auto r = kit::fsx::RemoveAll(path); !r) {
    logger.Errorf("remove files error, path={}, err={}", path, r.error().Text());
    return Fail(NewErrorInternal(fmt::format("删除压缩包文件失败，err={}", r.error().Text())));
  }
  return {};
}

// A fresh unpack area. The two areas are removed whole, so they are
// checked again first (the working directory may have changed since
// start-up).
Result<void> FreshUnpackArea(slog::Logger& logger, const Config& config, const std::string& staticDir) {
  // A refused check is logged and reported as an internal error, and nothing is removed.
  if (auto safe = CheckOfflineDirs(config, staticDir); !safe) {
    logger.Errorf("remove files error, path={}, err={}", config.offline_tmp, safe.error().Text());
    return Fail(NewErrorInternal(fmt::format("删除压缩包文件失败，err={}", safe.error().Text())));
  }
  return RemoveArea(logger, config.offline_tmp);
}

// The archive unpacked into the area; it passes the extraction checks and
// the bounds.
Result<void> Unpack(slog::Logger& logger, std::istream& archive, const std::string& tmp) {
  // A failure to work out the bounds is reported like an unpack failure, so the caller sees one
  // error kind either way.
  auto limits = UnpackLimits(tmp);
  Result<void> unpacked = limits ? internal::untar::Untar(archive, tmp, *limits) : Fail(limits.error());
  if (!unpacked) {
    logger.Errorf("untar error, err={}", unpacked.error().Text());
    return Fail(NewErrorInternal(fmt::format("解压包失败，err={}", unpacked.error().Text())));
  }
  return {};
}

// The package's top directory in the area (one stray entry beside it is
// tolerated).
Result<std::string> TopDir(slog::Logger& logger, const std::string& tmp, const std::string& pkgPath) {
  auto names = kit::fsx::ListDir(tmp);
  if (!names) {
    logger.Errorf("read dir error, err={}", names.error().Text());
    return Fail(
        NewErrorFailedPreCondition(fmt::format("读取离线包路径({})失败, 错误详情={}", tmp, names.error().Text())));
  }
  // Up to two entries are allowed: the package directory and one stray. The first entry in listing
  // order that is a real directory is taken. Example: {"pkg", "notes.txt"} gives tmp/pkg,
  // {"a.txt", "b.txt"} gives the no-directory error, and three entries are refused.
  if (names->size() > 2) {
    logger.Error("number of files in untar pkg path has more than 1 dir");
    return Fail(NewErrorFailedPreCondition(fmt::format("{}路径下只能有一个文件", pkgPath)));
  }
  for (const auto& name : *names) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(kit::path::Join({tmp, name}), ec))) return kit::path::Join({tmp, name});
  }
  logger.Errorf("get tar dir error, err={}", kErrNoTopDir);
  return Fail(NewErrorFailedPreCondition(kErrNoTopDir));
}

// The package groups in place now, the working directory, and the package's
// entries over it, staged and swapped in whole.
Result<void> CopyIntoWorkingDir(slog::Logger& logger, const std::string& top,
                                const IntakeRun::PackageGroups& packageGroups) {
  // The groups and the working directory are read at copy time, after Begin, so they belong to the
  // run the exclusion was taken for.
  auto groups = GroupDirs(packageGroups);
  if (!groups) {
    logger.Errorf("clear merx static dir error, err={}", groups.error().Text());
    return Fail(NewErrorInternal(fmt::format("清理旧的merx目录失败，错误详情={}", groups.error().Text())));
  }
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) {
    logger.Errorf("get wd error, err={}", ec.message());
    return Fail(NewErrorInternal(fmt::format("获取程序工作路径失败，err={}", ec.message())));
  }
  auto copied = CopyOver(logger, top, wd, std::move(*groups));
  if (!copied) {
    logger.Errorf("cp files error, {}", copied.error().Text());
    return Fail(NewErrorInternal(fmt::format("拷贝解压后文件失败，{}", copied.error().Text())));
  }
  return {};
}

}  // namespace

// Fixed strings rather than a serializer, so the bytes are exactly these with no blanks.
std::string EncodeMerxFile(const MerxFile& marker) {
  return marker.is_install ? R"({"is_install":true})" : R"({"is_install":false})";
}

Result<MerxFile> DecodeMerxFile(std::string_view text) {
  // Parsing without exceptions marks invalid input as a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decode merx_file: not valid JSON");
  MerxFile marker;
  // null decodes to the empty marker: not an installation package.
  if (doc.is_null()) return marker;
  // Example: "[]" or "1" fails here, and "{}" gives is_install false.
  if (!doc.is_object()) return Fail("decode merx_file: not a JSON object");
  auto it = doc.find("is_install");
  // A missing or null member reads as false; no other member is looked at.
  if (it == doc.end() || it->is_null()) return marker;
  if (!it->is_boolean()) return Fail("decode merx_file: is_install is not a boolean");
  marker.is_install = it->get<bool>();
  return marker;
}

// Read and decode errors pass through unchanged. Example: an install run with marker {} is
// refused, and a non-install run with {"is_install":false} passes.
Result<void> validatePkg(const std::string& path, bool runIsInstall) {
  auto text = kit::fsx::ReadFile(path);
  if (!text) return Fail(text.error());
  auto marker = DecodeMerxFile(*text);
  if (!marker) return Fail(marker.error());
  if (runIsInstall && !marker->is_install) {
    return Fail(NewErrorInvalidArgument("上传包类型与部署类型不符，不能传安装包"));
  }
  if (!runIsInstall && marker->is_install) {
    return Fail(NewErrorInvalidArgument("上传包类型与部署类型不符，不能传升级包"));
  }
  return {};
}

namespace {

// Every call reads the run state anew, so IsInstall and Groups describe the run at the time of the
// call, not at construction.
class RunStateIntakeRun final : public IntakeRun {
 public:
  explicit RunStateIntakeRun(std::shared_ptr<internal::creator::RunState> runState) : runState_(std::move(runState)) {}

  bool IsInstall() const override { return runState_->Info().IsInstall(); }
  PackageGroups Groups() const override {
    PackageGroups groups{.dir = runState_->Info().staticDir, .names = {}};
    // The names are copied from kDownloaderClearedGroups on each call.
    for (const char* g : internal::creator::kDownloaderClearedGroups) groups.names.emplace_back(g);
    return groups;
  }
  // Begin and End forward to the run state's exclusion between an intake and a downloader.
  Result<void> Begin() override { return runState_->BeginOfflineIntake(); }
  void End() override { runState_->EndOfflineIntake(); }

 private:
  std::shared_ptr<internal::creator::RunState> runState_;
};

}  // namespace

std::shared_ptr<IntakeRun> NewIntakeRun(std::shared_ptr<internal::creator::RunState> runState) {
  return std::make_shared<RunStateIntakeRun>(std::move(runState));
}

OfflineIntake::OfflineIntake(Config config, std::string staticDir, std::shared_ptr<IntakeRun> run)
    : config_(std::move(config)), staticDir_(std::move(staticDir)), run_(std::move(run)) {}

Result<void> OfflineIntake::UploadOfflinePkg(const kit::ctx::Context& ctx, const UploadedFile& pkg) {
  auto logger = slog::context::MustGetLogger(ctx);
  // An archive that cannot be opened is an internal error here, whereas ExtractOfflinePkg reports
  // the same case as a failed precondition.
  std::ifstream in(pkg.path, std::ios::binary);
  if (!in.is_open()) {
    std::string err = kit::fsx::PosixError("open", pkg.path, errno).Text();
    logger->Errorf("open pkg error, err={}", err);
    return Fail(NewErrorInternal(fmt::format("打开文件失败，err={}", err)));
  }
  return untarAndValidateOfflinePkg(ctx, in);
}

Result<::message::ExtractOfflinePkgResponse> OfflineIntake::ExtractOfflinePkg(
    const kit::ctx::Context& ctx, const ::message::ExtractOfflinePkgRequest&) {
  auto logger = slog::context::MustGetLogger(ctx);
  const std::string& pkgPath = config_.offline_pkg_path;
  // Exactly one entry must be in offline_pkg_path. Zero entries and more than one are each refused
  // before anything is opened or locked.
  auto names = kit::fsx::ListDir(pkgPath);
  if (!names) {
    logger->Errorf("read dir error, err={}", names.error().Text());
    return Fail(
        NewErrorFailedPreCondition(fmt::format("读取离线包路径({})失败, 错误详情={}", pkgPath, names.error().Text())));
  }
  if (names->size() > 1) {
    logger->Error("number of files in pkg path has more than 1 file");
    return Fail(NewErrorFailedPreCondition(fmt::format("{}路径下只能有一个文件", pkgPath)));
  }
  if (names->empty()) {
    logger->Error("number of files in pkg path has no file");
    return Fail(NewErrorFailedPreCondition(fmt::format("{}路径下找不到压缩包", pkgPath)));
  }
  const std::string file = kit::path::Join({pkgPath, names->front()});
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    std::string err = kit::fsx::PosixError("open", file, errno).Text();
    logger->Errorf("open file error, filename={}, err={}", names->front(), err);
    return Fail(NewErrorFailedPreCondition(fmt::format("打开文件{}失败，错误详情={}", pkgPath, err)));
  }
  // The reply only ever says valid; every failure returns the error instead.
  if (auto r = untarAndValidateOfflinePkg(ctx, in); !r) return Fail(r.error());
  ::message::ExtractOfflinePkgResponse reply;
  reply.set_isvalid(true);
  return reply;
}

Result<void> OfflineIntake::untarAndValidateOfflinePkg(const kit::ctx::Context& ctx, std::istream& archive) {
  // The lock is taken before Begin, so a second intake waiting here has not touched the run state
  // yet.
  std::lock_guard lock(mutex_);
  auto logger = slog::context::MustGetLogger(ctx);
  const std::string& tmp = config_.offline_tmp;

  // The package groups must not change under a running downloader.
  if (auto r = run_->Begin(); !r) {
    logger->Errorf("offline intake refused, err={}", r.error().Text());
    return Fail(NewErrorFailedPreCondition(r.error().Text()));
  }
  // End is registered only after Begin succeeds, so a refused Begin is never paired with End.
  // Guards are destroyed in reverse order, so the unpack area is emptied before End runs.
  ScopeExit end([&] { run_->End(); });

  // This returns before the emptying guard exists, so an area that failed the directory check is
  // never removed by the guard.
  if (auto r = FreshUnpackArea(*logger, config_, staticDir_); !r) return r;
  // From here on the unpack area goes with the intake, whatever its outcome.
  ScopeExit emptyArea([&] {
    if (auto r = kit::fsx::RemoveAll(tmp); !r)
      logger->Warnf("remove files error, path={}, err={}", tmp, r.error().Text());
  });
  if (auto r = Unpack(*logger, archive, tmp); !r) return r;
  auto top = TopDir(*logger, tmp, config_.offline_pkg_path);
  // TopDir already built the API error, so it is passed on as it is.
  if (!top) return std::unexpected(top.error());
  // The marker against the run.
  if (auto r = validatePkg(kit::path::Join({*top, kMerxFileName}), run_->IsInstall()); !r) {
    logger->Errorf("校验离线包失败，err={}", r.error().Text());
    return r;
  }
  // Its YAML, as the later stages will read it.
  if (auto r = CheckPackageYaml(*top); !r) {
    logger->Errorf("校验离线包失败，err={}", r.error().Text());
    return Fail(NewErrorInvalidArgument(fmt::format(kErrPackageYaml, r.error().Text())));
  }
  if (auto r = CopyIntoWorkingDir(*logger, *top, run_->Groups()); !r) return r;
  // The unpack area and the package directory go.
  if (auto r = RemoveArea(*logger, tmp); !r) return r;
  // offline_pkg_path is removed whole, taking with it the archive that ExtractOfflinePkg read from
  // it.
  return RemoveArea(*logger, config_.offline_pkg_path);
}

Result<void> CheckOfflineDirs(const Config& config, const std::string& staticDir) {
  const std::pair<std::string_view, const std::string*> dirs[] = {{"offline_tmp", &config.offline_tmp},
                                                                  {"offline_pkg_path", &config.offline_pkg_path}};
  // The directories are checked in order, and the first refusal is returned with its config key in
  // the message.
  for (const auto& [key, value] : dirs) {
    auto refuse = [&](const std::string& why) {
      return Fail(
          fmt::format("invalid config: creator.{}: {}; an offline intake removes it with everything in it", key, why));
    };
    if (auto safe = kit::fsx::CheckRemovableDir(*value); !safe) return refuse(safe.error().Text());
    // An empty staticDir skips only this comparison; the removability check above still applies.
    if (!staticDir.empty() && kit::fsx::ResolvedPath(*value) == kit::fsx::ResolvedPath(staticDir)) {
      return refuse(kit::path::Clean(*value) + " is the static directory (path.static_dir)");
    }
  }
  return {};
}

}  // namespace creator
