#pragma once
// Small fixtures shared by the run-state and creator service tests: a
// temporary directory, a polling wait, and a run object whose deployment
// finishes (or fails) as the test says.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/deliver/deploy/base.h"
#include "internal/deliver/deploy/progress.h"
#include "slog/logger.h"
#include "tests/testing/temp_dir.h"

namespace internal::creator::testing {

// The shared temporary directory, its path as the field these tests read.
struct TempDir : tests::testing::TempDir {
  const std::string path = tests::testing::TempDir::path();
};

// Polls `pred` for up to 30 seconds.
template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A run object that prepares without touching any host; its deployment ends
// at once with the status in `outcome` (done unless the test says failed).
class FakeRun : public deliver::deploy::Interface {
 public:
  struct Report {
    std::string host, pkg;
    int status;
    std::string msg;
    bool operator==(const Report&) const = default;
  };

  std::atomic<int> outcome{deliver::deploy::kStatusDone};
  std::atomic<int> runs{0};
  // The hosts' preparation of each start (set before the run starts).
  std::function<kit::gerr::Result<void>()> initEnv = [] { return kit::gerr::Result<void>{}; };

  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  void Deliver(const kit::ctx::Context&, const deliver::deploy::worker::Packages&, const std::vector<std::string>&,
               deliver::deploy::DeliverCallbackFn) override {
    ++runs;
    auto p = progress();
    if (outcome == deliver::deploy::kStatusDone) {
      (void)p->SetAction(deliver::deploy::kActionFinish);
    } else {
      p->SetDeliverStatusFailed();
    }
  }
  kit::gerr::Result<deliver::deploy::ExecResults> DeliverCallback(
      const std::string&, std::shared_ptr<deliver::deploy::IDispatcher>) override {
    return deliver::deploy::ExecResults{};
  }
  std::vector<std::string> DeployGroupsOrders() override { return {}; }
  kit::gerr::Result<void> GenerateClusterLayout(const deliver::deploy::worker::Packages&) override { return {}; }
  kit::gerr::Result<deliver::deploy::worker::Packages> GetDeployPackages() override {
    return deliver::deploy::worker::Packages{};
  }
  kit::gerr::Result<deliver::deploy::DeliverProgress> GetProgress() override {
    auto p = progress();
    if (!p) return deliver::deploy::DeliverProgress{"", deliver::deploy::kStatusPending, {}, ""};
    return p->GetProgress();
  }
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context&) override { return initEnv(); }
  kit::gerr::Result<void> InitPackagesProgress(const deliver::deploy::worker::Packages& pkgs) override {
    return progress()->InitPackagesProgress(pkgs);
  }
  // Like the real run object: a retry makes a new record while the previous
  // run's Deliver may still hold the old one.
  void InitProgress() override {
    auto fresh = deliver::deploy::NewProgress(slog::NewNop());
    std::lock_guard lock(mu_);
    progress_ = std::move(fresh);
  }
  void SetDeliverStatusFailed(std::string reason) override {
    if (auto p = progress()) p->SetDeliverStatusFailed(std::move(reason));
  }
  kit::gerr::Result<void> SetProgress(const kit::ctx::Context&, const std::string& host, const std::string& pkg,
                                      int status, const std::string& msg) override {
    std::lock_guard lock(mu_);
    reports_.push_back({host, pkg, status, msg});
    return {};
  }

 private:
  std::shared_ptr<deliver::deploy::IProgress> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

  std::mutex mu_;  // guards reports_ and progress_
  std::vector<Report> reports_;
  std::shared_ptr<deliver::deploy::IProgress> progress_;
};

}  // namespace internal::creator::testing
