#pragma once
// The run of an upgrade: packages placed where the gathered inventory shows
// them installed, new components beside the package they are deployed with,
// deployed in the upgrade's group order with the update cut-over after group
// "logic". Before the deployment it writes the upgrade layout into the init
// bundle and sends the worker files again.
//
// Thread safety: as base.

#include "internal/deliver/deploy/deployment_run.h"

namespace internal::deliver::deploy {

class updater final : public base {
 public:
  explicit updater(BaseDeps deps) : base(std::move(deps)) {}

  kit::gerr::Result<ExecResults> DeliverCallback(const std::string& group,
                                                 std::shared_ptr<IDispatcher> dispatcher) override;
  std::vector<std::string> DeployGroupsOrders() override;
  kit::gerr::Result<void> GenerateClusterLayout(const worker::Packages& pkgs) override;
  kit::gerr::Result<worker::Packages> GetDeployPackages() override;
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context& ctx) override;

 private:
  kit::gerr::Result<std::shared_ptr<IDispatcher>> newDispatcher(
      const std::map<std::string, worker::Packages>& installed, const worker::Packages& pkgs);

  // The host list read by GetDeployPackages, handed to the GenerateClusterLayout
  // of the same preparation so that it reads hostConfig.json once. Used by the
  // preparation task only.
  std::optional<storage::HostConfig> preparedHosts_;
};

}  // namespace internal::deliver::deploy
