/*
 * Builds the service's long-lived objects in dependency order. File storage comes first, then the
 * SSH worker and gather that use it, the release-package CMDB client and the package selector, and
 * finally the creator service that takes them all. The caller gets back the storage, gather and
 * service.
 */
#include "cmd/merixd/wiring.h"

#include "creator/service.h"
#include "internal/cmdb/client.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "internal/file_read_write/file_read_write.h"
#include "internal/pkg_selector/pkg_selector.h"
#include "internal/status/stage_machine.h"

namespace cmd::merixd {

WiredService WireService(const Config& config, const slog::LoggerPtr& logger) {
  namespace deploy = internal::deliver::deploy;
  auto storage = std::make_shared<internal::storage::FileStorage>(config.file_storage);
  // State files that cannot be removed only produce a warning; wiring carries on.
  if (auto cleaned = storage->RemoveLeftovers(); !cleaned) logger->Warnf("state files: {}", cleaned.error().Text());
  auto worker = std::make_shared<deploy::worker::SshWorker>(config.path, config.service.port, logger, storage,
                                                            std::make_shared<deploy::worker::InitEnv>());
  auto cmdbClient = internal::cmdb::NewReleasePackageCmdbClient(config.cmdb);
  auto gather = deploy::NewGather(worker, logger, storage);
  auto status = std::make_shared<internal::status::GlobalStatus>();
  auto fileReader = std::make_shared<internal::file_read_write::FileReader>();
  auto pkgSelector = std::make_shared<internal::pkg_selector::PkgSelector>(cmdbClient, config.path.ConfDir, fileReader);
  auto service = creator::NewCreatorService({
      .worker = worker,
      .pathConfig = config.path,
      .downloadConfig = config.download,
      .cmdbClient = cmdbClient,
      .gather = gather,
      .logger = logger,
      .config = config.creator,
      .storage = storage,
      .status = status,
      .pkgSelector = pkgSelector,
  });
  // The worker, status, CMDB client and selector are not returned to the caller.
  return {.storage = storage, .gather = gather, .service = service};
}

}  // namespace cmd::merixd
