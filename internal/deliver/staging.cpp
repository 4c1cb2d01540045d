/*
 * Stages the init bundle for the stored host list in a fixed order. The layout for the host count
 * is copied and read. The host ids and arbiter are derived from it and saved to the store. The
 * hosts file is then written from those ids. Finally the bundle is copied afresh from its source,
 * its environment file is filled, and the cluster and hosts files are copied into its conf
 * directory. Each step needs the files or fields written by the one before it.
 */
#include "internal/deliver/staging.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/deliver/deploy/worker/package_groups.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/deliver/host_ids.h"
#include "internal/deliver/hosts_file.h"
#include "internal/deliver/vant_env.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"

namespace internal::deliver {

using kit::gerr::Result;

namespace {

constexpr std::string_view kEnvFile = "vant_env.sample.ini";

std::string ClusterFile(const StagingDirs& d) { return kit::path::Join({d.confDir, deploy::worker::kClusterFileName}); }
std::string HostsFile(const StagingDirs& d) { return kit::path::Join({d.confDir, deploy::worker::kHostsFileName}); }
std::string StagedBundle(const StagingDirs& d) { return kit::path::Join({d.dataDir, deploy::worker::kDeployInit}); }

// The layout named by the host count is copied over the fixed cluster file name, and that copy is
// what is read. The same copy later goes into the bundle.
Result<deploy::worker::ClusterLayout> GenerateClusterConfFile(const StagingEnv& env, size_t hostCount) {
  std::string source =
      kit::path::Join({env.dirs.confDir, deploy::worker::ClusterLayoutFileName(static_cast<int>(hostCount))});
  if (auto copied = env.copy(source, ClusterFile(env.dirs)); !copied) return std::unexpected(copied.error());
  return deploy::worker::ReadClusterLayout(ClusterFile(env.dirs));
}

// Updates `hosts` in place and saves it: the caller goes on with the record
// as stored, without reading it back.
Result<void> SetMongodbArbiterAndHostId(const StagingEnv& env, const deploy::worker::ClusterLayout& layout,
                                        storage::HostConfig& hosts) {
  std::vector<std::string> ips;
  std::vector<std::string> ids;
  // A missing list is treated as empty, so AssignHostIds gets no hosts and assigns nothing.
  for (const auto& h : hosts.HostConfigList.value_or(std::vector<storage::SingleHostConfig>{})) {
    ips.push_back(h.Ip);
    ids.push_back(h.Id);
  }
  // Current ids are passed along, so a host not given a role or an empty slot keeps the id it has.
  auto assigned = AssignHostIds(layout, ips, ids, hosts.Master, hosts.Slave);
  if (!assigned) return std::unexpected(assigned.error());
  if (hosts.HostConfigList) {
    // AssignHostIds returns exactly one id per IP, and the IPs were taken from this same list, so
    // the indexes match.
    for (size_t i = 0; i < hosts.HostConfigList->size(); ++i) (*hosts.HostConfigList)[i].Id = assigned->ids[i];
  }
  // Without a newly chosen arbiter, whatever Arbiter the record already held is kept and saved.
  if (assigned->arbiter) hosts.Arbiter = *assigned->arbiter;
  return env.store->SaveHostConfig(hosts);
}

// The file carries every host's SSH password: only the service's user may read it.
Result<void> GenerateHostsConfFile(const StagingEnv& env, const storage::HostConfig& hosts) {
  std::vector<HostsFileHost> entries;
  for (const auto& h : hosts.HostConfigList.value_or(std::vector<storage::SingleHostConfig>{})) {
    entries.push_back({h.Id, h.Ip, h.Port, h.Username, h.Auth, h.Password, h.KeyFile});
  }
  // The roles come from the record just updated, so the arbiter chosen above is already in it.
  auto text = HostsFileText(entries, {hosts.Master, hosts.Slave, hosts.Arbiter});
  if (!text) return std::unexpected(text.error());
  return kit::fsx::WriteFileAtomic(HostsFile(env.dirs), *text, 0600);
}

Result<void> InitVantEnv(const StagingEnv& env, int64_t org, bool isCluster) {
  // The environment file edited here is the staged copy, not the source in staticDir.
  std::string file = kit::path::Join({StagedBundle(env.dirs), kEnvFile});
  auto text = kit::fsx::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  // It now holds the generated password: owner-only, whatever the source's mode.
  return kit::fsx::WriteFileAtomic(file, FillVantEnv(*text, {org, NewGrafanaPassword(), isCluster, env.edition}), 0600);
}

Result<void> InitDeployInit(const StagingEnv& env, int64_t org, bool isCluster) {
  // Start from a clean copy so that files removed from the source do not
  // travel to the hosts with the next bundle.
  if (auto removed = kit::fsx::RemoveAll(StagedBundle(env.dirs)); !removed) return removed;
  // Copying the directory into dataDir creates the path that StagedBundle names.
  if (auto r = env.copy(kit::path::Join({env.dirs.staticDir, deploy::worker::kDeployInit}), env.dirs.dataDir); !r)
    return r;
  if (auto r = InitVantEnv(env, org, isCluster); !r) return r;
  std::string confDir = kit::path::Join({StagedBundle(env.dirs), "conf"});
  // These files were written by the earlier steps, so this copy must come after them.
  if (auto r = env.copy(ClusterFile(env.dirs), confDir); !r) return r;
  return env.copy(HostsFile(env.dirs), confDir);
}

}  // namespace

// The host list is taken by value, updated as the steps run, and returned as saved.
Result<storage::HostConfig> GenerateDeployInitFiles(const StagingEnv& env, storage::HostConfig hosts) {
  auto layout = GenerateClusterConfFile(env, hosts.ClusterSize());
  if (!layout) return std::unexpected(layout.error());
  if (auto r = SetMongodbArbiterAndHostId(env, *layout, hosts); !r) return std::unexpected(r.error());
  if (auto r = GenerateHostsConfFile(env, hosts); !r) return std::unexpected(r.error());
  // The organisation is read only after the store save and the hosts file, so a failure here
  // leaves both in place.
  auto org = env.store->GetOrg();
  if (!org) return std::unexpected(org.error());
  if (auto r = InitDeployInit(env, *org, hosts.IsCluster()); !r) return std::unexpected(r.error());
  return hosts;
}

}  // namespace internal::deliver
