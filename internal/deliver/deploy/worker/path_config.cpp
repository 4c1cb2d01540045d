/*
 * Derives every file and directory path of a run from the configured directories with
 * kit::path::Join. It also decodes the `path` section through chained kit::config::Fields calls
 * and checks the loaded section as a whole. Decoding only fills fields. Rules that need several
 * fields, or the presence of optional entries, are enforced later by ValidatePathConfig, so
 * callers run that check after ApplyYaml succeeds.
 */
#include "internal/deliver/deploy/worker/path_config.h"

#include "internal/deliver/deploy/worker/new_components.h"
#include "internal/deliver/deploy/worker/package_groups.h"
#include "internal/deliver/deploy/worker/package_layout.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy::worker {

using kit::gerr::Result;
using kit::path::Join;

// Only the exact strings "kavro" and "plenar" select an entry. The returned pointer points into
// this object, so it is valid only while the object lives and the optional is not reset.
const ResourceLimit* EditionResourceLimit::ForEdition(std::string_view edition) const {
  const std::optional<ResourceLimit>* entry = nullptr;
  if (edition == "kavro") entry = &Kavro;
  if (edition == "plenar") entry = &Plenar;
  return entry != nullptr && entry->has_value() ? &**entry : nullptr;
}

std::string PathConfig::VantrelNewComponentsConfigPath() const { return Join({ConfDir, kNewComponentsFileName}); }
std::string PathConfig::VantrelHostsFilePath() const { return Join({ConfDir, kHostsFileName}); }
std::string PathConfig::VantrelClusterFilePath() const { return Join({ConfDir, kClusterFileName}); }
std::string PathConfig::DeployInitDirPath() const { return Join({StaticDir, kDeployInit}); }
std::string PathConfig::DataDeployInitDirPath() const { return Join({DataDir, kDeployInit}); }
std::string PathConfig::DataDeployInitConfDirPath() const { return Join({DataDir, kDeployInit, "conf"}); }
std::string PathConfig::RemoteScriptsDirPath() const { return Join({RemoteMerxDir, "scripts"}); }
std::string PathConfig::RemoteToolsDirPath() const { return Join({RemoteMerxDir, "tools"}); }
std::string PathConfig::RemoteDeployInitDirPath() const { return Join({RemoteMerxDir, kDeployInit}); }
// Built on RemoteScriptsDirPath, so it always sits inside the scripts directory that the worker
// files are copied to.
std::string PathConfig::RemoteMerxWorkerFilePath() const { return Join({RemoteScriptsDirPath(), "merx-worker.py"}); }
std::string PathConfig::RemoteCheckInstallEnvFilePath() const {
  return Join({RemoteToolsDirPath(), "check_install_env.sh"});
}
// Fixed, not configurable: it comes from kRemoteVantrelHome, whatever remote_merx_dir is set to.
std::string PathConfig::RemoteVantrelHome() const { return std::string(kRemoteVantrelHome); }
// Also independent of remote_merx_dir: the env file lives under the deploy_init install path on
// each host.
std::string PathConfig::RemoteEnvConfPath() const { return Join({kDeployInitInstallPath, "env.config"}); }

// Only data_dir is created. The other directories are expected to exist already.
Result<void> PathConfig::MakeDirs() const { return kit::fsx::MakeDirsMasked(DataDir, 0755); }

Result<void> ApplyYaml(kit::config::Fields& f, OrgRangeConfig& range) {
  // Each Int call reads one key into its member, and Done yields the result of the whole chain.
  return f.Int("min_org", range.MinOrg).Int("max_org", range.MaxOrg).Done();
}

Result<void> ApplyYaml(kit::config::Fields& f, ResourceLimit& limit) {
  return f.Int("mem_limit", limit.MemLimit).Int("disk_limit", limit.DiskLimit).Done();
}

Result<void> ApplyYaml(kit::config::Fields& f, EditionResourceLimit& limits) {
  auto apply = [](kit::config::Fields& child, ResourceLimit& limit) { return ApplyYaml(child, limit); };
  // The lambda lets Optional decode a present edition entry with the ResourceLimit overload. A
  // missing edition is only reported by ValidatePathConfig.
  return f.Optional("kavro", limits.Kavro, apply).Optional("plenar", limits.Plenar, apply).Done();
}

Result<void> ApplyYaml(kit::config::Fields& f, PathConfig& config) {
  // A generic lambda, so one Record helper dispatches to the OrgRangeConfig or the
  // EditionResourceLimit overload by the member's type.
  auto apply = [](kit::config::Fields& child, auto& rec) { return ApplyYaml(child, rec); };
  return f.Text("remote_merx_dir", config.RemoteMerxDir)
      .Text("conf_dir", config.ConfDir)
      .Text("scripts_dir", config.ScriptsDir)
      .Text("tools_dir", config.ToolsDir)
      .Text("static_dir", config.StaticDir)
      .Text("data_dir", config.DataDir)
      .Int("time_max_diff", config.TimeMaxDiff)
      .Record("org_range", config.OrgRange, apply)
      .Record("resource_limit", config.EditionResourceLimit, apply)
      .Done();
}

Result<void> CheckRemoteMerxDir(const std::string& dir) {
  // Only a leading "-" is refused here. Removal-specific checks such as an empty value or "/" live
  // in ssh_worker's CheckRemovable.
  if (dir.starts_with('-'))
    return kit::gerr::Fail("remote_merx_dir \"" + dir +
                           "\" starts with \"-\": the commands on the hosts would read it as an option");
  return {};
}

Result<void> ValidatePathConfig(const PathConfig& config, std::string_view path) {
  std::string prefix(path);
  // The message is prefixed with the section key. For example, a value "-x" yields
  // 'path.remote_merx_dir "-x" starts with "-": ...'.
  if (auto ok = CheckRemoteMerxDir(config.RemoteMerxDir); !ok) return kit::gerr::Fail(prefix + "." + ok.error().Text());
  // Equal bounds pass. min_org 5 with max_org 3 fails with "path.org_range.max_org: 3 is below
  // min_org 5".
  if (config.OrgRange.MaxOrg < config.OrgRange.MinOrg)
    return kit::gerr::Fail(prefix + ".org_range.max_org: " + std::to_string(config.OrgRange.MaxOrg) +
                           " is below min_org " + std::to_string(config.OrgRange.MinOrg));
  // Both editions are required here, although decoding accepts their absence, so ForEdition only
  // returns null for an unknown edition name.
  if (!config.EditionResourceLimit.Kavro) return kit::gerr::Fail(prefix + ".resource_limit.kavro: missing");
  if (!config.EditionResourceLimit.Plenar) return kit::gerr::Fail(prefix + ".resource_limit.plenar: missing");
  return {};
}

}  // namespace internal::deliver::deploy::worker
