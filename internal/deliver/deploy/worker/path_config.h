#pragma once
// Configuration section `path`: the directory layout of a run on this machine
// and on the hosts, the clock-skew limit of the environment check, the range
// of organisation numbers and the resource limits handed to the check script.
// Loaded once at start-up and only read afterwards.
//
// Local paths are used as written (a relative one counts from the working
// directory); every derived path is joined with "/" and cleaned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/config/fields.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

// The platform's home on every host.
inline constexpr std::string_view kRemoteVantrelHome = "/usr/local/vantrel";

struct OrgRangeConfig {
  int64_t MinOrg = 0;  // min_org, included
  int64_t MaxOrg = 0;  // max_org, excluded; equal bounds give MinOrg
};

// The first and the second number handed to the check script (its units).
struct ResourceLimit {
  int64_t MemLimit = 0;   // mem_limit
  int64_t DiskLimit = 0;  // disk_limit
};

// One entry per edition value; an entry left out of the configuration is empty.
struct EditionResourceLimit {
  std::optional<ResourceLimit> Kavro;   // kavro
  std::optional<ResourceLimit> Plenar;  // plenar

  // The entry of "kavro" or "plenar"; null for another edition or a missing entry.
  const ResourceLimit* ForEdition(std::string_view edition) const;
};

// The hosts inventory in conf_dir (it carries SSH passwords).
inline constexpr std::string_view kHostsFileName = "vantrel_hosts.ini";

struct PathConfig {
  std::string RemoteMerxDir;  // remote_merx_dir: emptied and refilled on every host at each delivery
  std::string ConfDir;        // conf_dir: layouts, new_components.yaml, vantrel_hosts.ini
  std::string ScriptsDir;     // scripts_dir: copied to every host (merx-worker.py)
  std::string ToolsDir;       // tools_dir: copied to every host (check_install_env.sh)
  std::string StaticDir;      // static_dir: package groups and the deploy_init source
  std::string DataDir;        // data_dir: created at start-up; holds the staged init bundle
  int64_t TimeMaxDiff = 0;    // time_max_diff, seconds
  OrgRangeConfig OrgRange;    // org_range
  worker::EditionResourceLimit EditionResourceLimit;  // resource_limit

  std::string VantrelNewComponentsConfigPath() const;  // conf_dir/new_components.yaml
  std::string VantrelHostsFilePath() const;            // conf_dir/vantrel_hosts.ini
  std::string VantrelClusterFilePath() const;          // conf_dir/cluster.yaml
  std::string DeployInitDirPath() const;               // static_dir/deploy_init
  std::string DataDeployInitDirPath() const;           // data_dir/deploy_init
  std::string DataDeployInitConfDirPath() const;       // data_dir/deploy_init/conf
  std::string RemoteScriptsDirPath() const;            // remote_merx_dir/scripts
  std::string RemoteToolsDirPath() const;              // remote_merx_dir/tools
  std::string RemoteDeployInitDirPath() const;         // remote_merx_dir/deploy_init
  std::string RemoteMerxWorkerFilePath() const;        // remote_merx_dir/scripts/merx-worker.py
  std::string RemoteCheckInstallEnvFilePath() const;   // remote_merx_dir/tools/check_install_env.sh
  std::string RemoteVantrelHome() const;               // /usr/local/vantrel
  std::string RemoteEnvConfPath() const;               // /usr/local/vantrel/deploy_init/env.config

  // Creates data_dir with its missing parents (mode 0755 less the umask); an
  // existing directory is no error.
  kit::gerr::Result<void> MakeDirs() const;
};

// Decoding of the section (layering rules of kit/config).
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, PathConfig& config);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, OrgRangeConfig& range);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, ResourceLimit& limit);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, EditionResourceLimit& limits);

// remote_merx_dir starts command lines on the hosts (after sudo, rm -rf, a
// shell): one that starts with "-" is refused, as it would be read as an option.
kit::gerr::Result<void> CheckRemoteMerxDir(const std::string& dir);

// The checks that need the whole loaded section: min_org not above max_org,
// a resource limit for each edition, and CheckRemoteMerxDir. `path` is the
// section's key ("path").
kit::gerr::Result<void> ValidatePathConfig(const PathConfig& config, std::string_view path);

}  // namespace internal::deliver::deploy::worker
