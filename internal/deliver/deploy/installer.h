#pragma once
// The run of a new installation: packages placed by the staged cluster layout,
// deployed in the installation's group order with the install cut-over after
// group "logic" and a pause after "logic-db".
//
// Thread safety: as base.

#include "internal/deliver/deploy/deployment_run.h"

namespace internal::deliver::deploy {

class installer final : public base {
 public:
  explicit installer(BaseDeps deps) : base(std::move(deps)) {}

  kit::gerr::Result<ExecResults> DeliverCallback(const std::string& group,
                                                 std::shared_ptr<IDispatcher> dispatcher) override;
  std::vector<std::string> DeployGroupsOrders() override;
  // Does nothing: the deploy control staged the installation's layout.
  kit::gerr::Result<void> GenerateClusterLayout(const worker::Packages& pkgs) override;
  kit::gerr::Result<worker::Packages> GetDeployPackages() override;
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context& ctx) override;
};

}  // namespace internal::deliver::deploy
