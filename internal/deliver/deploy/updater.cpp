/*
 * Prepares and drives an upgrade run. GetDeployPackages reads the package tree for the deployed
 * groups, gathers what each host has installed, and places each package on the hosts that already
 * have it; a new component goes beside its companion package. It then appends the deploy_init
 * package, builds the dispatcher, and keeps the host list it read in preparedHosts_.
 * GenerateClusterLayout takes that host list (or reads its own), writes a per-host layout JSON
 * into the init bundle and delivers the worker files again. DeliverCallback runs the update
 * cut-over once group "logic" is delivered.
 */
#include "internal/deliver/deploy/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "internal/apierrors/apierrors.h"
#include "internal/deliver/deploy/worker/package_groups.h"
#include "internal/deliver/deploy/worker/package_layout.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy {

using kit::gerr::Result;

namespace {

constexpr auto kLogicPause = std::chrono::seconds(5);

// The inventory with the hosts' component names turned into package names.
std::map<std::string, worker::Packages> RenameInstalled(std::map<std::string, worker::Packages> inventory) {
  for (auto& [ip, pkgs] : inventory) {
    for (auto& pkg : pkgs) {
      if (pkg) pkg->Name = worker::PackageName(pkg->Name);
    }
  }
  return inventory;
}

}  // namespace

std::vector<std::string> updater::DeployGroupsOrders() {
  using namespace worker;
  // Unlike the installation, "logic" before "logic-init-db".
  static constexpr std::string_view kOrder[] = {kGroupPython,  kGroupVantadmin,  kGroupDeployInit, kGroupVesk,
                                                kGroupRuntime, kGroupRuntimeDb,  kGroupLogic,      kGroupLogicInitDb,
                                                kGroupLogicDb, kGroupVantrelInit};
  return {std::begin(kOrder), std::end(kOrder)};
}

// The context is unused; the update environment comes entirely from the worker.
Result<void> updater::InitEnv(const kit::ctx::Context&) { return worker_->MerxWorkerUpdateEnv(); }

Result<worker::Packages> updater::GetDeployPackages() {
  // Cleared first, so a preparation that fails below never leaves an earlier host list for
  // GenerateClusterLayout to consume.
  preparedHosts_.reset();
  auto pkgMap = parsePackages(worker::kDeployedPackageGroups);
  if (!pkgMap) return std::unexpected(pkgMap.error());
  auto gathered = gatherControl_->GatherPkg();
  if (!gathered) return std::unexpected(gathered.error());
  auto inventory = RenameInstalled(std::move(*gathered));

  // New-component rows by name; if a name repeats, the last row wins.
  std::map<std::string, worker::Component> newRows;
  for (const auto& row : newComponentsConfig_.Components) newRows[row.Name] = row;

  // Hosts in host-list order, so that "one of them" is the same host at every run.
  std::vector<std::string> hostOrder;
  // A failed host-list read is not an error here. hostOrder then stays empty, so every IP ranks
  // the same by position and ties sort by IP text; GenerateClusterLayout later reads the list
  // itself.
  if (auto hosts = storage_->GetHostConfig(); hosts) {
    hostOrder = hosts->Hosts();
    preparedHosts_ = std::move(*hosts);
  }
  // An IP's rank is its index in the host list (the list size when absent), then the IP. Example:
  // hostOrder {b, a} gives b→(0,"b"), a→(1,"a"), unlisted c→(2,"c"), so hosts sort b, a, c.
  auto rank = [&](const std::string& ip) {
    auto at = std::find(hostOrder.begin(), hostOrder.end(), ip);
    return std::pair(at - hostOrder.begin(), ip);
  };
  // Package name to the hosts that have it installed, each IP once; every list is created with its
  // first IP, so none is empty.
  std::map<std::string, std::vector<std::string>> installedHosts;
  for (const auto& [ip, pkgs] : inventory) {
    for (const auto& pkg : pkgs) {
      if (!pkg) continue;
      auto& list = installedHosts[pkg->Name];
      if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
    }
  }
  for (auto& [name, list] : installedHosts) {
    std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  }

  worker::Packages result;
  // An installed package keeps all its installed hosts. A new component goes on every host of its
  // WithPkg package in mode "all", otherwise only on the first host in host-list order. A package
  // that is neither installed nor a new row, or whose companion is not installed, ends with no
  // hosts and is left out of the run.
  for (auto& [name, pkg] : *pkgMap) {
    if (auto installed = installedHosts.find(name); installed != installedHosts.end()) {
      pkg->IpList = installed->second;
    } else if (auto row = newRows.find(name); row != newRows.end()) {
      auto companion = installedHosts.find(row->second.WithPkg);
      if (companion == installedHosts.end()) {
        logger_->Infof("组件`{}`依赖部署的组件`{}`不在现网\n", name, row->second.WithPkg);
      } else if (row->second.DeployMode == worker::kDeployModeAll) {
        pkg->IpList = companion->second;
      } else {
        pkg->IpList = {companion->second.front()};
      }
    } else {
      logger_->Infof("组件`{}`不存在与新组件列表中\n", name);
    }
    if (!pkg->IpList.empty()) result.push_back(pkg);
  }
  // deploy_init has an empty IpList, yet it is always the last package of the result.
  result.push_back(DeployInitPackage());
  auto dispatcher = newDispatcher(inventory, result);
  if (!dispatcher) return std::unexpected(dispatcher.error());
  setDispatcher(*dispatcher);
  return result;
}

Result<std::shared_ptr<IDispatcher>> updater::newDispatcher(const std::map<std::string, worker::Packages>& installed,
                                                            const worker::Packages& pkgs) {
  DependencyGraph graph(logger_, edition_);
  // One record per installed package name (the first host's).
  std::map<std::string, worker::PackagePtr> installedByName;
  for (const auto& [ip, list] : installed) {
    for (const auto& pkg : list) {
      // Hosts are iterated in IP-string order, so the record kept is the one from the lowest IP
      // that has the name.
      if (pkg && !installedByName.contains(pkg->Name)) installedByName[pkg->Name] = pkg;
    }
  }
  // Installed packages become nodes before the run's packages, and the run's packages are added
  // after them.
  for (const auto& [name, pkg] : installedByName) addPackageNode(graph, *pkg);
  std::set<std::string> upgraded;  // component names of the run's packages
  for (const auto& pkg : pkgs) {
    addPackageNode(graph, *pkg);
    upgraded.insert(worker::ComponentName(pkg->Name));
  }

  std::string collected;
  std::vector<std::string> staying;
  // An installed component the run does not upgrade is "staying". For each of its dependencies on
  // an upgraded component, the graph judges the installed constraint against the new version.
  // Failures are collected rather than returned, so BuildDispatcher reports them in one failed
  // precondition together with its own edge errors.
  for (const auto& [name, pkg] : installedByName) {
    std::string component = worker::ComponentName(name);
    if (upgraded.contains(component)) continue;
    staying.push_back(component);
    // Dependency rows name components; compare them with the run's component
    // names so that python and console are checked too.
    for (const auto& dep : pkg->Dependencies) {
      if (!upgraded.contains(dep.Name)) continue;
      if (auto judged = graph.JudgeDependency(component, dep.Name, dep.Version); !judged) {
        logger_->Errorf("add dependency error, src name={}, dst name={}, constraint={}", component, dep.Name,
                        dep.Version);
        collected += judged.error().Text() + "\n";
      }
    }
  }
  auto built = BuildDispatcher(graph, pkgs, collected);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<Dispatcher> dispatcher = *built;
  // Staying components are not in the run's packages; each is marked done on the dispatcher once
  // it exists.
  for (const std::string& component : staying) {
    logger_->Debugf("dispatcher set done: {}", component);
    dispatcher->SetDone(component);
  }
  for (const auto& [name, node] : graph.GetComponentMap()) {
    logger_->Debugf("component map: {} {} {}", name, node->ComponentGroup, node->Version);
  }
  return std::shared_ptr<IDispatcher>(dispatcher);
}

Result<void> updater::GenerateClusterLayout(const worker::Packages& pkgs) {
  auto gathered = gatherControl_->GatherPkg();
  if (!gathered) return std::unexpected(gathered.error());
  // The host list GetDeployPackages of this preparation read; read here only
  // when it could not.
  std::optional<storage::HostConfig> prepared = std::exchange(preparedHosts_, std::nullopt);
  // Uses the list GetDeployPackages kept, and clears it so it is used once; otherwise reads
  // hostConfig.json, and a failed read fails the layout.
  auto hosts = prepared ? Result<storage::HostConfig>(std::move(*prepared)) : storage_->GetHostConfig();
  if (!hosts) return std::unexpected(hosts.error());

  auto notFound = [] {
    return kit::gerr::Fail(kit::gerr::Error(apierrors::NewErrorInternal("从hostConfig.json里找不到收集上来的IP")));
  };
  // Keys are written in ascending order.
  std::map<std::string, std::vector<std::string>> layout;
  // The layout is keyed by host Id. Each host first gets its gathered package names as gathered,
  // then every run package placed on it that is not already listed. Example: host h1 has a
  // installed and the run places a and b on it, giving ["a","b"]. Any IP missing from the host
  // list fails the whole layout.
  for (const auto& [ip, list] : *gathered) {
    const storage::SingleHostConfig* host = hosts->FindSingleHostConfigByIp(ip);
    if (!host) return notFound();
    auto& names = layout[host->Id];
    for (const auto& pkg : list) {
      if (pkg) names.push_back(worker::PackageName(pkg->Name));
    }
  }
  for (const auto& pkg : pkgs) {
    for (const std::string& ip : pkg->IpList) {
      const storage::SingleHostConfig* host = hosts->FindSingleHostConfigByIp(ip);
      if (!host) return notFound();
      auto& names = layout[host->Id];
      std::string name = worker::PackageName(pkg->Name);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, names] : layout) doc[id] = names;
  std::string file = kit::path::Join({worker_->GetPathConfig().DataDeployInitConfDirPath(), worker::kClusterFileName});
  // Compact dump; invalid UTF-8 is replaced instead of throwing.
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Written atomically with mode 0644. Worker files are delivered only after the write succeeds.
  if (auto written = kit::fsx::WriteFileAtomic(file, text, 0644); !written) return written;
  return worker_->DeliverAllClientsMerxWorkerFiles();
}

Result<ExecResults> updater::DeliverCallback(const std::string& group, std::shared_ptr<IDispatcher> dispatcher) {
  // Only group "logic" triggers the cut-over; every other group succeeds with no results.
  if (group != worker::kGroupLogic) return ExecResults{};
  // Five-second pause through the injected sleep before the update start postscript runs.
  sleep_(kLogicPause);
  logger_->Infof("{} updage data cutover, running update_start_postscript...\n", group);
  return cutOver(group, dispatcher, UpdateStartPostscriptAction(), "UpdateStartPostscriptAction");
}

}  // namespace internal::deliver::deploy
