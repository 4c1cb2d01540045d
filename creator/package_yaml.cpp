/*
 * Parses and decodes the YAML an unpacked package brings, with the deployment worker's own
 * decoders. It checks the layout files in conf first; then, if static is a directory, it checks
 * deps.yaml of each group in worker::kDeployedPackageGroups, and package.conf.yaml of each entry
 * in a group that has deps.yaml. Every file goes through CheckFile, which reads, parses and passes
 * the document to a Decode callback, then prefixes any failure with the path relative to the top.
 * The first failure ends the whole check, and optional files that are absent are skipped.
 */
#include "creator/package_yaml.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "internal/deliver/deploy/worker/new_components.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/deliver/deploy/worker/package_deps.h"
#include "internal/deliver/deploy/worker/package_groups.h"
#include "internal/deliver/deploy/worker/package_layout.h"
#include "kit/config/config.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"

namespace creator {

namespace worker = internal::deliver::deploy::worker;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

constexpr std::string_view kPackageConfName = "package.conf.yaml";

// What a stage does with a parsed document.
using Decode = std::function<Result<void>(const YAML::Node&)>;

// Whether `path` exists (as anything): a failure other than absence is an error.
Result<bool> Exists(const std::string& path) {
  // lstat counts a dangling link as existing. ENOTDIR, where a parent is not a directory, reads as
  // absent, while other errors such as EACCES are failures.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(kit::fsx::PosixError("stat", path, errno));
}

bool IsFile(const std::string& path) {
  // lstat does not follow links, so a link to a regular file is not a file here.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads, parses and decodes top/rel; a failure names `rel`, and the line.
Result<void> CheckFile(const std::string& top, const std::string& rel, const Decode& decode) {
  const std::string path = kit::path::Join({top, rel});
  // A link or directory in place of the file is refused with the relative name.
  if (!IsFile(path)) return Fail(rel + ": not a file");
  auto text = kit::fsx::ReadFile(path);
  if (!text) return Fail(rel + ": " + text.error().Text());
  // The relative name is given to the parser so its errors name the file.
  auto document = kit::config::ParseYaml(*text, rel);
  if (!document) return std::unexpected(document.error());
  if (auto decoded = decode(*document); !decoded) {
    // The decoder's text is passed through kit::config::WithKeyLine with the parsed document, and
    // the relative name goes in front.
    return Fail(rel + ": " + kit::config::WithKeyLine(*document, decoded.error().Text()));
  }
  return {};
}

template <class Rec>
Decode DecodeAs() {
  // A fresh default Rec is decoded and thrown away on each call; only success matters.
  return [](const YAML::Node& document) -> Result<void> {
    Rec rec;
    return kit::config::DecodeYaml(document, rec);
  };
}

Result<void> CheckLayouts(const std::string& top) {
  const std::string conf = kit::path::Join({top, "conf"});
  // A package without a conf directory has no layouts to check.
  if (!IsDir(conf)) return {};
  auto names = kit::fsx::ListDir(conf);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string rel = "conf/" + name;
    // Anything but a file of that name is a clash for the copy to refuse.
    if (!IsFile(kit::path::Join({top, rel}))) continue;
    // Files that are neither the new components file nor a cluster layout are not read.
    if (name == worker::kNewComponentsFileName) {
      if (auto ok = CheckFile(top, rel, DecodeAs<worker::NewComponentsConfig>()); !ok) return ok;
    } else if (worker::IsClusterLayoutFileName(name)) {
      auto decode = [](const YAML::Node& document) -> Result<void> {
        auto layout = worker::DecodeClusterLayout(document);
        if (!layout) return std::unexpected(layout.error());
        return {};
      };
      if (auto ok = CheckFile(top, rel, decode); !ok) return ok;
    }
  }
  return {};
}

// A group's deps.yaml and, when it has one, its packages' descriptions: the
// group is read that way by a deployment.
Result<void> CheckGroup(const std::string& top, std::string_view group) {
  // Example: group "logic" gives "static/logic/deps.yaml". A group without deps.yaml is skipped
  // whole, and its package descriptions are not read.
  const std::string groupRel = "static/" + std::string(group);
  const std::string depsRel = groupRel + "/" + std::string(worker::kDepsFileName);
  auto hasDeps = Exists(kit::path::Join({top, depsRel}));
  if (!hasDeps) return std::unexpected(hasDeps.error());
  if (!*hasDeps) return {};
  auto decodeDeps = [](const YAML::Node& document) -> Result<void> {
    auto entries = worker::DecodeDeps(document);
    if (!entries) return std::unexpected(entries.error());
    return {};
  };
  if (auto ok = CheckFile(top, depsRel, decodeDeps); !ok) return ok;
  auto entries = kit::fsx::ListDir(kit::path::Join({top, groupRel}));
  if (!entries) return std::unexpected(entries.error());
  // Every entry is tried, files included. For a file entry the child path fails with ENOTDIR,
  // which Exists reads as absent, so that entry is skipped.
  for (const std::string& entry : *entries) {
    const std::string confRel = groupRel + "/" + entry + "/" + std::string(kPackageConfName);
    auto hasConf = Exists(kit::path::Join({top, confRel}));
    if (!hasConf) return std::unexpected(hasConf.error());
    if (!*hasConf) continue;
    if (auto ok = CheckFile(top, confRel, DecodeAs<worker::Package>()); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<void> CheckPackageYaml(const std::string& top) {
  if (auto ok = CheckLayouts(top); !ok) return ok;
  // Without a static directory, only the layouts are checked.
  if (!IsDir(kit::path::Join({top, "static"}))) return {};
  for (std::string_view group : worker::kDeployedPackageGroups) {
    if (auto ok = CheckGroup(top, group); !ok) return ok;
  }
  return {};
}

}  // namespace creator
