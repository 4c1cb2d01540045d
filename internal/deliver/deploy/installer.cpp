/*
 * installer supplies the pieces of a new-install run: the fixed group order, a package list built
 * from the staged cluster layout, and the per-group follow-up after each group is deployed.
 * GetDeployPackages maps layout host keys to IPs and attaches each IP to the matching package. It
 * then appends the deploy-init package and builds the run's dispatcher from that list before
 * returning it.
 */
#include "internal/deliver/deploy/installer.h"

#include <algorithm>

#include "internal/deliver/deploy/worker/package_groups.h"
#include "internal/deliver/deploy/worker/package_layout.h"

namespace internal::deliver::deploy {

using kit::gerr::Result;

namespace {
// How long DeliverCallback pauses after the logic-db group.
constexpr auto kLogicDbPause = std::chrono::seconds(12);
}

std::vector<std::string> installer::DeployGroupsOrders() {
  using namespace worker;
  // Dispatcher only hands out members of the group being run and fails when one waits on something
  // never done, so this order must place every dependency's group before its dependants' group.
  static constexpr std::string_view kOrder[] = {kGroupPython,  kGroupVantadmin,   kGroupDeployInit,  kGroupVesk,
                                                kGroupRuntime, kGroupRuntimeDb,   kGroupLogicInitDb, kGroupLogic,
                                                kGroupLogicDb, kGroupVantrelInit, kGroupInstallAgent};
  return {std::begin(kOrder), std::end(kOrder)};
}

// The context is not used; the worker sets up the environment.
Result<void> installer::InitEnv(const kit::ctx::Context&) { return worker_->MerxWorkerInitEnv(); }

Result<void> installer::GenerateClusterLayout(const worker::Packages&) { return {}; }

Result<worker::Packages> installer::GetDeployPackages() {
  auto layout = worker::ReadClusterLayout(worker_->GetPathConfig().VantrelClusterFilePath());
  if (!layout) return std::unexpected(layout.error());
  auto hosts = storage_->GetHostConfig();
  if (!hosts) return std::unexpected(hosts.error());
  std::map<std::string, std::string> idToIp;
  // A missing host list is treated as empty, which makes every layout key unknown.
  for (const auto& h : hosts->HostConfigList.value_or(std::vector<storage::SingleHostConfig>{})) idToIp[h.Id] = h.Ip;
  auto pkgMap = parsePackages(worker::kDeployedPackageGroups);
  if (!pkgMap) return std::unexpected(pkgMap.error());

  worker::Packages result;
  for (const auto& [key, names] : *layout) {
    auto ip = idToIp.find(key);
    if (ip == idToIp.end()) {
      logger_->Errorf("cluster.yaml names host `{}` that is not in the host list", key);
      // A layout key that is not in the host list fails the whole call.
      return kit::gerr::Fail("cluster.yaml 存在错误: hostN 不合法");
    }
    for (const std::string& name : names) {
      auto pkg = pkgMap->find(name);
      if (pkg == pkgMap->end()) {
        logger_->Warnf("组件`{}`存在于cluster.yaml但不存在于待安装的组件中\n", name);
        continue;
      }
      auto& ips = pkg->second->IpList;
      // A package joins the result when it gets its first IP, so a package named on two hosts
      // appears once, carrying both IPs.
      if (ips.empty()) result.push_back(pkg->second);
      // Each IP is kept once.
      if (std::find(ips.begin(), ips.end(), ip->second) == ips.end()) ips.push_back(ip->second);
    }
  }
  result.push_back(DeployInitPackage());
  // Dependency errors fail here, before any dispatcher is stored.
  auto dispatcher = NewRunDispatcher(result, logger_, edition_);
  if (!dispatcher) return std::unexpected(dispatcher.error());
  setDispatcher(*dispatcher);
  return result;
}

Result<ExecResults> installer::DeliverCallback(const std::string& group, std::shared_ptr<IDispatcher> dispatcher) {
  if (group == worker::kGroupLogic) {
    logger_->Infof("{} install data cutover, running install_start_postscript...", group);
    return cutOver(group, dispatcher, InstallStartPostscriptAction(), "InstallStartPostscriptAction");
  }
  // sleep_ is the injected sleeper. All other groups return empty results straight away.
  if (group == worker::kGroupLogicDb) sleep_(kLogicDbPause);
  return ExecResults{};
}

}  // namespace internal::deliver::deploy
