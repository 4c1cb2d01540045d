#pragma once
// Collaborators of the creator service for its tests: a logger that keeps its
// lines, a gatherer fed by the test, a package selector with canned releases
// (its upgrade filter is the real one), and the parts every service fixture
// starts from.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy_control.h"
#include "internal/pkg_selector/pkg_selector.h"
#include "internal/storage/storage.h"
#include "slog/context/context.h"
#include "slog/logger.h"
#include "tests/internal/creator/creator_testing.h"
#include "tests/testing/fake_worker.h"

namespace creator::testing {

class RecordingLogger : public slog::Logger {
 public:
  kit::gerr::Result<void> Flush() override { return {}; }
  std::shared_ptr<slog::Logger> WithField(std::string, nlohmann::ordered_json) const override {
    return std::const_pointer_cast<slog::Logger>(shared_from_this_());
  }
  bool Enabled(slog::Level) const override { return true; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const { return Find([&](const std::string& l) { return l == line; }); }
  bool HasPrefix(const std::string& prefix) const {
    return Find([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  bool Contains(const std::string& part) const {
    return Find([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  void SetSelf(std::weak_ptr<RecordingLogger> self) { self_ = std::move(self); }

 protected:
  void Write(slog::Level, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }

 private:
  template <class P>
  bool Find(P pred) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (pred(l)) return true;
    }
    return false;
  }
  std::shared_ptr<const slog::Logger> shared_from_this_() const { return self_.lock(); }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::weak_ptr<RecordingLogger> self_;
};

inline std::shared_ptr<RecordingLogger> NewRecordingLogger() {
  auto l = std::make_shared<RecordingLogger>();
  l->SetSelf(l);
  return l;
}

class RecordingGather : public internal::deliver::deploy::Gather {
 public:
  std::optional<kit::gerr::Error> error;
  std::string vantrelInfo;
  creator::vantrel_info::VantrelInfo vantrelLogin;

  kit::gerr::Result<internal::deliver::deploy::ClientsPackages> GatherPkg(const kit::ctx::Context&) override {
    std::lock_guard lock(mu_);
    if (error) return std::unexpected(*error);
    return inventory_;
  }
  std::string GetVantrelInfo() override {
    std::lock_guard lock(mu_);
    return vantrelInfo;
  }
  std::shared_ptr<const creator::vantrel_info::VantrelInfo> GetVantrelLoginInfo() override {
    std::lock_guard lock(mu_);
    return std::make_shared<creator::vantrel_info::VantrelInfo>(vantrelLogin);
  }
  void SetClientPackages(const std::string& ip, internal::deliver::deploy::worker::Packages pkgs) override {
    std::lock_guard lock(mu_);
    inventory_[ip] = std::move(pkgs);
  }
  kit::gerr::Result<void> SetVantrelInfo(std::string raw) override {
    std::lock_guard lock(mu_);
    vantrelInfo = std::move(raw);
    return {};
  }
  internal::deliver::deploy::worker::Packages Inventory(const std::string& ip) {
    std::lock_guard lock(mu_);
    return inventory_[ip];
  }

 private:
  std::mutex mu_;
  internal::deliver::deploy::ClientsPackages inventory_;
};

class CannedSelector : public internal::pkg_selector::IPkgSelector {
 public:
  std::vector<std::string> names;
  std::vector<internal::cmdb::ReleasePackageInstance> releases;

  kit::gerr::Result<std::vector<std::string>> FetchPackages(int) const override { return names; }
  kit::gerr::Result<std::vector<internal::cmdb::ReleasePackageInstance>> FilterFeedback(
      const std::vector<internal::cmdb::ReleasePackageInstance>& r,
      const internal::deliver::deploy::worker::Packages& installed) const override {
    return internal::pkg_selector::PkgSelector(nullptr, "", nullptr).FilterFeedback(r, installed);
  }
  kit::gerr::Result<std::vector<internal::cmdb::ReleasePackageInstance>> SelectPkg(
      const kit::ctx::Context&, int64_t, const std::vector<std::string>&) const override {
    return releases;
  }
};

// The parts a service under test is made of: a temporary root, a logger that
// keeps its lines, a fake worker for one host, a gatherer fed by the test, the
// real file store under root/state, and a deploy control whose every run is
// one FakeRun.
class ServiceParts : public ::testing::Test {
 protected:
  explicit ServiceParts(const std::string& host)
      : worker_(std::make_shared<tests::testing::FakeWorker>(std::vector<std::string>{host})) {}

  internal::creator::testing::TempDir dir_;
  std::shared_ptr<RecordingLogger> logger_ = NewRecordingLogger();
  kit::ctx::Context ctx_ = slog::context::WithLogger({}, logger_);
  std::shared_ptr<tests::testing::FakeWorker> worker_;
  std::shared_ptr<RecordingGather> gather_ = std::make_shared<RecordingGather>();
  std::shared_ptr<internal::storage::FileStorage> storage_ = std::make_shared<internal::storage::FileStorage>(
      internal::storage::FileStorageConfig{dir_.path + "/state"});
  std::shared_ptr<internal::creator::testing::FakeRun> run_ = std::make_shared<internal::creator::testing::FakeRun>();
  internal::deliver::DeployControl control_{
      [this](bool, internal::deliver::deploy::BaseDeps) {
        return std::static_pointer_cast<internal::deliver::deploy::Interface>(run_);
      },
      internal::deliver::CpCopy};
  std::shared_ptr<internal::creator::RunState> state_ = std::make_shared<internal::creator::RunState>(control_);
};

}  // namespace creator::testing
