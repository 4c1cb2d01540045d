#pragma once
// The names the deployment is built around, written once: the deploy_init
// bundle (package, component and group of the same name) and the deployment
// groups, in the words the package descriptions and cluster layouts use.

#include <string_view>

namespace internal::deliver::deploy::worker {

// The bundle that prepares every host before any other package.
inline constexpr std::string_view kDeployInit = "deploy_init";
// Where it lands on every host (below kRemoteVantrelHome).
inline constexpr std::string_view kDeployInitInstallPath = "/usr/local/vantrel/deploy_init";

// Deployment groups.
inline constexpr std::string_view kGroupPython = "python";
inline constexpr std::string_view kGroupVantadmin = "vantadmin";
inline constexpr std::string_view kGroupDeployInit = kDeployInit;
inline constexpr std::string_view kGroupVesk = "vesk";
inline constexpr std::string_view kGroupRuntime = "runtime";
inline constexpr std::string_view kGroupRuntimeDb = "runtime-db";
inline constexpr std::string_view kGroupLogicInitDb = "logic-init-db";
inline constexpr std::string_view kGroupLogic = "logic";
inline constexpr std::string_view kGroupLogicDb = "logic-db";
inline constexpr std::string_view kGroupVantrelInit = "vantrel_init";
inline constexpr std::string_view kGroupInstallAgent = "install_agent";

// The package groups whose packages a deployment reads from the static
// directory (one directory each, with its deps.yaml).
inline constexpr std::string_view kDeployedPackageGroups[] = {kGroupVesk, kGroupRuntime, kGroupRuntimeDb, kGroupLogic,
                                                              kGroupLogicDb};

}  // namespace internal::deliver::deploy::worker
