#pragma once
// Collaborators of the creator service for its tests: a package selector with
// canned releases (its upgrade filter is the real one), and the parts every
// service fixture starts from.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "creator/offline_intake.h"
#include "creator/service.h"
#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy_control.h"
#include "internal/pkg_selector/pkg_selector.h"
#include "internal/storage/storage.h"
#include "slog/context/context.h"
#include "slog/logger.h"
#include "tests/internal/creator/creator_testing.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/fake_run.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/recording_logger.h"

namespace creator::testing {

class CannedSelector : public internal::pkg_selector::IPkgSelector {
 public:
  std::vector<std::string> names;
  std::vector<internal::cmdb::ReleasePackageInstance> releases;

  kit::gerr::Result<std::vector<std::string>> FetchPackages(int) const override { return names; }
  kit::gerr::Result<std::vector<internal::cmdb::ReleasePackageInstance>> FilterFeedback(
      const std::vector<internal::cmdb::ReleasePackageInstance>& r,
      const internal::deliver::deploy::worker::Packages& installed) const override {
    return internal::pkg_selector::PkgSelector(nullptr, "", nullptr, "").FilterFeedback(r, installed);
  }
  kit::gerr::Result<std::vector<internal::cmdb::ReleasePackageInstance>> SelectPkg(
      const kit::ctx::Context&, int64_t, const std::vector<std::string>&) const override {
    return releases;
  }
};

// The parts a service under test is made of: a temporary root, a logger that
// keeps its lines, a fake worker for one host, a gatherer fed by the test, the
// real file store under root/state, and, made by the first Service over its
// collaborators, a deploy control whose every run is one FakeRun, with the
// run state over it.
class ServiceParts : public ::testing::Test {
 protected:
  explicit ServiceParts(const std::string& host)
      : worker_(std::make_shared<tests::testing::FakeWorker>(std::vector<std::string>{host})) {}

  internal::creator::testing::TempDir dir_;
  std::shared_ptr<tests::testing::RecordingLogger> logger_ = std::make_shared<tests::testing::RecordingLogger>();
  kit::ctx::Context ctx_ = slog::context::WithLogger({}, logger_);
  std::shared_ptr<tests::testing::FakeWorker> worker_;
  std::shared_ptr<tests::testing::FakeGather> gather_ = std::make_shared<tests::testing::FakeGather>();
  std::shared_ptr<internal::storage::FileStorage> storage_ =
      std::make_shared<internal::storage::FileStorage>(internal::storage::FileStorageConfig{dir_.path + "/state"});
  std::shared_ptr<tests::testing::FakeRun> run_ = std::make_shared<tests::testing::FakeRun>();
  std::shared_ptr<internal::deliver::DeployControl> control_;
  std::shared_ptr<internal::creator::RunState> state_;

  // The service over `deps`, the fixture's run state and an offline intake
  // over that run state, as the wiring makes them. The first call makes the
  // deploy control and the run state over the collaborators of `deps`; later
  // ones keep them.
  std::unique_ptr<creatorService> Service(CreatorServiceDeps deps) {
    if (!state_) {
      control_ = std::make_shared<internal::deliver::DeployControl>(
          internal::deliver::DeployControlDeps{.worker = deps.worker,
                                               .storage = deps.storage,
                                               .gather = deps.gather,
                                               .logger = deps.logger,
                                               .parallelism = deps.config.parallelism,
                                               .pathConfig = deps.pathConfig},
          deps.edition,
          [this](bool, internal::deliver::deploy::BaseDeps) {
            return std::static_pointer_cast<internal::deliver::deploy::Interface>(run_);
          },
          internal::deliver::CpCopy);
      state_ = std::make_shared<internal::creator::RunState>(control_);
    }
    deps.runState = state_;
    deps.intake = std::make_shared<OfflineIntake>(deps.config, deps.pathConfig.StaticDir, NewIntakeRun(state_));
    return std::make_unique<creatorService>(std::move(deps));
  }
};

}  // namespace creator::testing
