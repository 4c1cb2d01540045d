/*
 * Builds the installation service's object graph once from the configuration. Order matters: each
 * object is built from those made before it, and the state-file cleanup runs before anything over
 * the store is built, so no object starts on leftovers of an interrupted write. The returned
 * struct shares the same objects the service holds.
 */
#include "cmd/wiring/wiring.h"

#include "creator/offline_intake.h"
#include "creator/service.h"
#include "internal/cmdb/client.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "internal/file_read_write/file_read_write.h"
#include "internal/pkg_selector/pkg_selector.h"
#include "internal/status/stage_machine.h"
#include "kit/fsx/fsx.h"

namespace cmd::wiring {

WiredService WireService(const cmd::config::Config& config, const internal::edition::Edition& edition,
                         const slog::LoggerPtr& logger) {
  namespace deploy = internal::deliver::deploy;
  auto storage = std::make_shared<internal::storage::FileStorage>(config.file_storage);
  // Cleanup failures only warn; start-up goes on with whatever files remain.
  if (auto cleaned = storage->RemoveLeftovers(); !cleaned) logger->Warnf("state files: {}", cleaned.error().Text());
  // The hosts file carries SSH passwords: a copy left by a write cut short goes too.
  if (auto cleaned = kit::fsx::RemoveAtomicLeftovers(config.path.VantrelHostsFilePath()); !cleaned) {
    logger->Warnf("state files: {}", cleaned.error().Text());
  }
  // One SSH worker, sharing the store, serves the gatherer, the deploy control and the service
  // alike.
  auto worker = std::make_shared<deploy::worker::SshWorker>(
      config.path, config.service.port, logger, storage, std::make_shared<deploy::worker::InitEnv>(config.service.ip));
  auto cmdbClient = internal::cmdb::NewReleasePackageCmdbClient(config.cmdb);
  auto gather = deploy::NewGather(worker, logger, storage);
  auto status = std::make_shared<internal::status::GlobalStatus>();
  auto fileReader = std::make_shared<internal::file_read_write::FileReader>();
  // The package selector reads the configuration directory and the repository client for the
  // program's current edition.
  auto pkgSelector = std::make_shared<internal::pkg_selector::PkgSelector>(cmdbClient, config.path.ConfDir, fileReader,
                                                                           edition.CurrentEdition);
  auto deployControl = std::make_shared<internal::deliver::DeployControl>(
      internal::deliver::DeployControlDeps{
          .worker = worker,
          .storage = storage,
          .gather = gather,
          .logger = logger,
          .parallelism = config.creator.parallelism,
          .pathConfig = config.path,
      },
      edition);
  auto runState = std::make_shared<internal::creator::RunState>(deployControl);
  // The offline intake runs through the same run state as the service, so both drive one deploy
  // control.
  auto intake =
      std::make_shared<creator::OfflineIntake>(config.creator, config.path.StaticDir, creator::NewIntakeRun(runState));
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
      .edition = edition,
      .runState = runState,
      .intake = intake,
  });
  // Only these objects are returned; the status, package selector, repository client and intake
  // are held by the service.
  return {
      .deployControl = deployControl, .runState = runState, .storage = storage, .gather = gather, .service = service};
}

}  // namespace cmd::wiring
