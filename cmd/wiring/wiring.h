#pragma once
// The installation service and the long-lived objects it is built from,
// each made once from the configuration: the one wiring both programs share.
// merixd puts its HTTP layer (and the feedback call) over it; kestrav drives
// the service in process.
//
//   auto wired = cmd::merixd::WireService(config, logger);
//   wired.service->CheckEnv(...);

#include <memory>

#include "cmd/merixd/config.h"
#include "creator/service_interfaces.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/storage/storage.h"
#include "slog/logger.h"

namespace cmd::merixd {

struct WiredService {
  std::shared_ptr<internal::storage::FileStorage> storage;
  std::shared_ptr<internal::deliver::deploy::Gather> gather;
  std::shared_ptr<creator::CreatorServiceLogic> service;
};

// The store, the SSH worker, the repository client, the gatherer, the stage
// machine, the package selector and the service over them.
WiredService WireService(const Config& config, const slog::LoggerPtr& logger);

}  // namespace cmd::merixd
