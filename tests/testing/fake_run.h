#pragma once
// The one fake run object (the deployment interface) of the tests: it
// prepares without touching any host, and its Deliver calls back every group
// of `groups`, then ends the progress record with `outcome` (done unless the
// test says failed). With a `gate`, Deliver first waits until the test opens
// it; the gate is shared, so the test can still read it once the run object
// is gone (a run freed while its task still delivers shows up under
// AddressSanitizer: Deliver touches the run's own members after the gate).
// It keeps the hosts' reports given to SetProgress. Thread-safe: the switches
// are set before the run starts, or are atomic.
//
//   auto run = std::make_shared<tests::testing::FakeRun>();
//   run->outcome = internal::deliver::deploy::kStatusFailed;
//   control.SetEntity(run);

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/deliver/deploy/deployment_run.h"
#include "internal/deliver/deploy/progress.h"
#include "slog/logger.h"

namespace tests::testing {

namespace deploy = internal::deliver::deploy;

class FakeRun : public deploy::Interface {
 public:
  struct Report {
    std::string host, pkg;
    int status;
    std::string msg;
    bool operator==(const Report&) const = default;
  };
  // Holds Deliver until Open, and tells whether it started and finished.
  struct Gate {
    std::latch entered{1};  // Deliver has started
    std::latch open{1};
    std::atomic<bool> delivered{false};
    void Open() { open.count_down(); }
  };

  // Switches, set before the run starts.
  std::atomic<int> outcome{deploy::kStatusDone};
  // The hosts' preparation of each start.
  std::function<kit::gerr::Result<void>()> initEnv = [] { return kit::gerr::Result<void>{}; };
  std::optional<kit::gerr::Error> packagesError;  // GetDeployPackages fails with it
  deploy::worker::Packages packages;              // what GetDeployPackages answers otherwise
  std::vector<std::string> groups;                // DeployGroupsOrders' answer
  std::shared_ptr<Gate> gate;

  std::atomic<int> runs{0};  // Deliver calls

  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  void Deliver(const kit::ctx::Context&, const deploy::worker::Packages& pkgs, const std::vector<std::string>& order,
               deploy::DeliverCallbackFn callback) override {
    ++runs;
    if (gate) {
      gate->entered.count_down();
      gate->open.wait();
    }
    for (const auto& g : order) (void)callback(g, deploy::NewIndependentDispatcher({}));
    auto p = progress();
    {
      std::lock_guard lock(mu_);
      delivered_.assign(pkgs.size(), 'x');
    }
    if (outcome == deploy::kStatusDone) {
      (void)p->SetAction(deploy::kActionFinish);
    } else {
      p->SetDeliverStatusFailed();
    }
    if (gate) gate->delivered = true;
  }
  kit::gerr::Result<deploy::ExecResults> DeliverCallback(const std::string& group,
                                                         std::shared_ptr<deploy::IDispatcher>) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(group);
    return deploy::ExecResults{};
  }
  std::vector<std::string> DeployGroupsOrders() override { return groups; }
  kit::gerr::Result<void> GenerateClusterLayout(const deploy::worker::Packages&) override { return {}; }
  kit::gerr::Result<deploy::worker::Packages> GetDeployPackages() override {
    if (packagesError) return std::unexpected(*packagesError);
    return packages;
  }
  kit::gerr::Result<deploy::DeliverProgress> GetProgress() override {
    auto p = progress();
    if (!p) return deploy::DeliverProgress{"", deploy::kStatusPending, {}, ""};
    return p->GetProgress();
  }
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context&) override { return initEnv(); }
  kit::gerr::Result<void> InitPackagesProgress(const deploy::worker::Packages& pkgs) override {
    return progress()->InitPackagesProgress(pkgs);
  }
  // Like the real run object: a retry makes a new record while the previous
  // run's Deliver may still hold the old one.
  void InitProgress() override {
    auto fresh = deploy::NewProgress(slog::NewNop());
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
  std::shared_ptr<deploy::IProgress> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

  std::mutex mu_;  // guards what follows
  std::vector<Report> reports_;
  std::vector<std::string> callbacks_;
  std::string delivered_;
  std::shared_ptr<deploy::IProgress> progress_;
};

}  // namespace tests::testing
