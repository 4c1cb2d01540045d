// Reading the package tree under the static directory into the run's packages,
// and the init bundle that closes every run.
#include "internal/deliver/deploy/deployment_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/command/local.h"
#include "internal/deliver/deploy/worker/package_groups.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy {

using kit::gerr::Result;

Result<std::map<std::string, worker::PackagePtr>> base::parsePackages(std::span<const std::string_view> groups) {
  const std::string staticDir = worker_->GetPathConfig().StaticDir;
  std::map<std::string, worker::PackagePtr> out;
  for (std::string_view group : groups) {
    std::string dir = kit::path::Join({staticDir, group});
    if (!command::PathExists(dir)) {
      logger_->Warnf("path: {} not exist\n", dir);
      continue;
    }
    std::vector<std::string> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), endIt; !ec && it != endIt; it.increment(ec)) {
      entries.push_back(it->path().filename().string());
    }
    if (ec) return kit::gerr::Fail(fmt::format("read dir {}: {}", dir, ec.message()));
    std::sort(entries.begin(), entries.end());  // packages are read in name order

    auto versions = worker::ReadDepsYaml(dir, group);
    if (!versions) return std::unexpected(versions.error());
    if (!*versions) continue;  // no deps.yaml: the group has no packages
    for (const std::string& entry : entries) {
      std::string conf = kit::path::Join({dir, entry, "package.conf.yaml"});
      if (!command::PathExists(conf)) continue;
      auto version = (*versions)->find(entry);
      auto pkg =
          worker::ParsePackage(conf, entry, std::string(group), version == (*versions)->end() ? "" : version->second);
      if (!pkg) return std::unexpected(pkg.error());
      out[entry] = std::make_shared<worker::Package>(std::move(*pkg));
    }
  }
  for (const auto& [name, pkg] : out) {
    std::string deps;
    for (const auto& d : pkg->Dependencies) deps += (deps.empty() ? "" : " ") + d.Name;
    logger_->Debugf("packageMap: {}, [{}]", name, deps);
  }
  return out;
}

worker::PackagePtr DeployInitPackage() {
  auto pkg = std::make_shared<worker::Package>();
  pkg->Name = worker::kDeployInit;
  pkg->InstallPath = worker::kDeployInitInstallPath;
  pkg->Group = worker::kGroupDeployInit;
  return pkg;
}

}  // namespace internal::deliver::deploy
