#pragma once
// The installation service and the long-lived objects it is built from,
// each made once from the configuration: the one wiring both programs share.
// merixd puts its HTTP layer (and the feedback call) over it; kestrav drives
// the service in process.
//
//   auto wired = cmd::wiring::WireService(config, {config.edition, config.enable_features}, logger);
//   wired.service->CheckEnv(...);

#include <memory>

#include "cmd/config/config.h"
#include "creator/service_interfaces.h"
#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy_control.h"
#include "internal/edition/edition.h"
#include "internal/storage/storage.h"
#include "slog/logger.h"

namespace cmd::wiring {

// The objects the programs reach beside the service, each shared with the
// objects built over it (the run state shares the deploy control).
struct WiredService {
  std::shared_ptr<internal::deliver::DeployControl> deployControl;
  std::shared_ptr<internal::creator::RunState> runState;
  std::shared_ptr<internal::storage::FileStorage> storage;
  std::shared_ptr<internal::deliver::deploy::Gather> gather;
  std::shared_ptr<creator::CreatorServiceLogic> service;
};

// The store, the SSH worker, the repository client, the gatherer, the stage
// machine, the package selector, the deploy control, the run state, the
// offline intake and the service over them. `edition` is the program's; each
// object that reads it gets it here.
WiredService WireService(const cmd::config::Config& config, const internal::edition::Edition& edition,
                         const slog::LoggerPtr& logger);

}  // namespace cmd::wiring
