#include "internal/deliver/deploy/worker/new_components.h"

namespace internal::deliver::deploy::worker {

using kit::gerr::Result;

Result<void> ApplyYaml(kit::config::Fields& f, Component& component) {
  return f.Text("name", component.Name)
      .Text("with_pkg", component.WithPkg)
      .Text("deploy_mode", component.DeployMode)
      .Done();
}

Result<void> ApplyYaml(kit::config::Fields& f, NewComponentsConfig& config) {
  return f
      .List("components", config.Components, [](kit::config::Fields& item, Component& c) { return ApplyYaml(item, c); })
      .Done();
}

}  // namespace internal::deliver::deploy::worker
