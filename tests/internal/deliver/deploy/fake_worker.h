#pragma once
// A Worker that reaches no host: every operation succeeds and does nothing,
// except what a test sets. Ready/HasReady follow `ready`; TriggerGatherPkg
// counts its calls and runs `on_collect` (standing in for the hosts' reports).

#include <atomic>
#include <functional>
#include <string>

#include "internal/deliver/deploy/worker/worker.h"

namespace internal::deliver::deploy {

class FakeWorker : public worker::Worker {
 public:
  std::atomic<bool> ready{true};
  std::string ready_error;  // Ready fails with this text when not empty
  std::atomic<int> collects{0};
  std::function<kit::gerr::Result<void>()> on_collect = [] { return kit::gerr::Result<void>{}; };
  worker::PathConfig path_config;

  kit::gerr::Result<std::vector<message::Checker>> CheckEnv(bool, int64_t, int64_t) override {
    return std::vector<message::Checker>{};
  }
  kit::gerr::Result<void> DeliverAllClientsMerxWorkerFiles() override { return {}; }
  kit::gerr::Result<void> DeliverPackage(const std::string&, const worker::Package&) override { return {}; }
  worker::RunResult DeployOne(const std::string&, const std::string&, const std::string&) override { return {}; }
  worker::RunResult ExecInstallStartPostscriptAction(const std::string&, const std::string&,
                                                     const std::string&) override {
    return {};
  }
  worker::RunResult ExecUpdateStartPostscriptAction(const std::string&, const std::string&,
                                                    const std::string&) override {
    return {};
  }
  const worker::PathConfig& GetPathConfig() const override { return path_config; }
  kit::gerr::Result<void> HasReady() const override {
    if (!ready) return kit::gerr::Fail("please submit the installation information first");
    return {};
  }
  kit::gerr::Result<void> Ready() override {
    if (!ready_error.empty()) return kit::gerr::Fail(ready_error);
    ready = true;
    return {};
  }
  kit::gerr::Result<void> TriggerGatherPkg() override {
    ++collects;
    return on_collect();
  }
  kit::gerr::Result<void> MerxWorkerInitEnv() override { return {}; }
  kit::gerr::Result<void> MerxWorkerUpdateEnv() override { return {}; }
};

}  // namespace internal::deliver::deploy
