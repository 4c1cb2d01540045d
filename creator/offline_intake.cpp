#include "creator/offline_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "internal/apierrors/apierrors.h"
#include "internal/untar/untar.h"
#include "kit/fsx/fsx.h"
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

// Held for a whole intake: the working directory is the process's.
std::mutex intakeMutex;

// The entry names of `dir` in name order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail("readdir " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message());
  return {};
}

bool IsPackageEntry(std::string_view name) {
  return std::find(kOfflinePkgEntries.begin(), kOfflinePkgEntries.end(), name) != kOfflinePkgEntries.end();
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace

std::string EncodeMerxFile(const MerxFile& marker) {
  return marker.is_install ? R"({"is_install":true})" : R"({"is_install":false})";
}

Result<MerxFile> DecodeMerxFile(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decode merx_file: not valid JSON");
  if (!doc.is_object()) return Fail("decode merx_file: not a JSON object");
  MerxFile marker;
  auto it = doc.find("is_install");
  if (it == doc.end() || it->is_null()) return marker;
  if (!it->is_boolean()) return Fail("decode merx_file: is_install is not a boolean");
  marker.is_install = it->get<bool>();
  return marker;
}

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

OfflineIntake::OfflineIntake(Config config, std::string staticDir, OfflineIntakeHooks hooks)
    : config_(std::move(config)), staticDir_(std::move(staticDir)), hooks_(std::move(hooks)) {}

Result<void> OfflineIntake::UploadOfflinePkg(const kit::ctx::Context& ctx, const UploadedFile& pkg) {
  auto logger = slog::context::MustGetLogger(ctx);
  std::ifstream in(pkg.path, std::ios::binary);
  if (!in.is_open()) {
    std::string err = kit::fsx::PosixError("open", pkg.path, errno).Text();
    logger->Errorf("open pkg error, err={}", err);
    return Fail(NewErrorInternal(fmt::format("打开文件失败，err={}", err)));
  }
  if (auto r = untarAndValidateOfflinePkg(ctx, in); !r) return r;
  return hooks_.deployReady(ctx);
}

Result<::message::ExtractOfflinePkgResponse> OfflineIntake::ExtractOfflinePkg(
    const kit::ctx::Context& ctx, const ::message::ExtractOfflinePkgRequest&) {
  auto logger = slog::context::MustGetLogger(ctx);
  const std::string& pkgPath = config_.offline_pkg_path;
  auto names = ReadDirNames(pkgPath);
  if (!names) {
    logger->Errorf("read dir error, err={}", names.error().Text());
    return Fail(NewErrorFailedPreCondition(
        fmt::format("读取离线包路径({})失败, 错误详情={}", pkgPath, names.error().Text())));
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
  if (auto r = untarAndValidateOfflinePkg(ctx, in); !r) return Fail(r.error());
  if (auto r = hooks_.deployReady(ctx); !r) return Fail(r.error());
  ::message::ExtractOfflinePkgResponse reply;
  reply.set_isvalid(true);
  return reply;
}

Result<void> OfflineIntake::untarAndValidateOfflinePkg(const kit::ctx::Context& ctx, std::istream& archive) {
  std::lock_guard lock(intakeMutex);
  auto logger = slog::context::MustGetLogger(ctx);
  const std::string& tmp = config_.offline_tmp;

  auto removeArea = [&](const std::string& path) -> Result<void> {
    if (auto r = RemoveAll(path); !r) {
      logger->Errorf("remove files error, path={}, err={}", path, r.error().Text());
      return Fail(NewErrorInternal(fmt::format("删除压缩包文件失败，err={}", r.error().Text())));
    }
    return {};
  };

  // 1-2: a fresh unpack area; the archive passes the extraction checks. The
  // two areas are removed whole, so they are checked again first (the
  // working directory may have changed since start-up).
  if (auto safe = CheckOfflineDirs(config_, staticDir_); !safe) {
    logger->Errorf("remove files error, path={}, err={}", tmp, safe.error().Text());
    return Fail(NewErrorInternal(fmt::format("删除压缩包文件失败，err={}", safe.error().Text())));
  }
  if (auto r = removeArea(tmp); !r) return r;
  if (auto r = internal::untar::Untar(archive, tmp); !r) {
    logger->Errorf("untar error, err={}", r.error().Text());
    return Fail(NewErrorInternal(fmt::format("解压包失败，err={}", r.error().Text())));
  }

  // 3-4: the top directory (one stray entry beside it is tolerated).
  auto names = ReadDirNames(tmp);
  if (!names) {
    logger->Errorf("read dir error, err={}", names.error().Text());
    return Fail(NewErrorFailedPreCondition(
        fmt::format("读取离线包路径({})失败, 错误详情={}", tmp, names.error().Text())));
  }
  if (names->size() > 2) {
    logger->Error("number of files in untar pkg path has more than 1 dir");
    return Fail(NewErrorFailedPreCondition(fmt::format("{}路径下只能有一个文件", config_.offline_pkg_path)));
  }
  std::string top;
  for (const auto& name : *names) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(kit::path::Join({tmp, name}), ec))) {
      top = kit::path::Join({tmp, name});
      break;
    }
  }
  if (top.empty()) return Fail(NewErrorFailedPreCondition("解压路径下找不到目录"));

  // 5: the marker against the run.
  if (auto r = validatePkg(kit::path::Join({top, kMerxFileName}), hooks_.runIsInstall()); !r) {
    logger->Errorf("校验离线包失败，err={}", r.error().Text());
    return r;
  }

  // 6-8: replace the component groups, then copy the package's entries over
  // the working directory.
  if (auto r = hooks_.clearStaticDir(); !r) {
    logger->Errorf("clear merx static dir error, err={}", r.error().Text());
    return Fail(NewErrorInternal(fmt::format("清理旧的merx目录失败，错误详情={}", r.error().Text())));
  }
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) {
    logger->Errorf("get wd error, err={}", ec.message());
    return Fail(NewErrorInternal(fmt::format("获取程序工作路径失败，err={}", ec.message())));
  }
  auto entries = ReadDirNames(top);
  std::vector<std::string> copied;
  std::string copyError;
  if (!entries) {
    copyError = entries.error().Text();
  } else {
    for (const auto& name : *entries) {
      if (name.starts_with(".")) continue;
      if (!IsPackageEntry(name)) {
        logger->Warnf("offline package entry {} skipped: not part of the package format", name);
        continue;
      }
      fs::copy(fs::path(top) / name, wd / name,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec) {
        copyError = fmt::format("copy {} to {}: {}", name, (wd / name).string(), ec.message());
        break;
      }
      copied.push_back(name);
    }
    if (copyError.empty() && copied.empty()) copyError = "the package's top directory holds no entry to copy";
  }
  if (!copyError.empty()) {
    std::string out = copied.empty() ? "nothing copied" : "copied before the failure: " + JoinNames(copied);
    logger->Errorf("cp files error, out={}, err={}", out, copyError);
    return Fail(NewErrorInternal(fmt::format("拷贝解压后文件失败，out={}, err={}", out, copyError)));
  }

  // 9-10: the unpack area and the package directory go.
  if (auto r = removeArea(tmp); !r) return r;
  return removeArea(config_.offline_pkg_path);
}

Result<void> CheckOfflineDirs(const Config& config, const std::string& staticDir) {
  const std::pair<std::string_view, const std::string*> dirs[] = {
      {"offline_tmp", &config.offline_tmp}, {"offline_pkg_path", &config.offline_pkg_path}};
  for (const auto& [key, value] : dirs) {
    auto refuse = [&](const std::string& why) {
      return Fail(fmt::format("invalid config: creator.{}: {}; an offline intake removes it with everything in it",
                              key, why));
    };
    if (auto safe = kit::fsx::CheckRemovableDir(*value); !safe) return refuse(safe.error().Text());
    if (!staticDir.empty() && kit::fsx::ResolvedPath(*value) == kit::fsx::ResolvedPath(staticDir)) {
      return refuse(kit::path::Clean(*value) + " is the static directory (path.static_dir)");
    }
  }
  return {};
}

}  // namespace creator
