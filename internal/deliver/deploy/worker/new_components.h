#pragma once
// new_components.yaml: the components an upgrade brings that the platform
// does not have yet, and where each goes.
//   components:
//     - {name: newsvc, with_pkg: mysql, deploy_mode: all}
// Loaded with kit::config::LoadYamlConfig.

#include <string>
#include <string_view>
#include <vector>

#include "kit/config/fields.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

inline constexpr std::string_view kNewComponentsFileName = "new_components.yaml";
// deploy_mode that puts a new component on every host of its with_pkg package;
// any other value puts it on one of them.
inline constexpr std::string_view kDeployModeAll = "all";

struct Component {
  std::string Name;        // name: package name of the new component
  std::string WithPkg;     // with_pkg: installed package whose hosts receive it
  std::string DeployMode;  // deploy_mode
};

struct NewComponentsConfig {
  std::vector<Component> Components;  // components
};

kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, NewComponentsConfig& config);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, Component& component);

}  // namespace internal::deliver::deploy::worker
