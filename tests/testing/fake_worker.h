#pragma once
// The one fake Worker of the tests: it reaches no host, records what it is
// asked (in call order), and has switches for failures and counters for
// concurrency. Thread-safe as Worker
// requires: the switches are set before use (or are atomic).
//
//   auto worker = std::make_shared<tests::testing::FakeWorker>(std::vector<std::string>{"10.0.0.1"});
//   worker->failCopy.insert("10.0.0.1/mysql");

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/deliver/deploy/worker/worker.h"

namespace tests::testing {

namespace worker = internal::deliver::deploy::worker;

// The text of a worker that was never made ready (SshWorker's own).
inline constexpr std::string_view kNotReadyText = "please submit the installation information first";

class FakeWorker : public worker::Worker {
 public:
  explicit FakeWorker(std::vector<std::string> hosts = {}, worker::PathConfig path = {})
      : hosts_(std::move(hosts)), path_(std::move(path)) {}

  // Switches, set before the run.
  std::set<std::string> failCopy;  // "host/package"
  // "host/component" -> the host's output (empty: it failed silently); the
  // command exits with status 1.
  std::map<std::string, std::string> failDeploy;
  std::chrono::milliseconds copyTime{0};
  std::chrono::milliseconds deployTime{0};
  std::optional<kit::gerr::Error> initEnvError;
  // HasReady fails while false; Ready fails with readyError when it is set,
  // and otherwise makes the worker ready.
  std::atomic<bool> ready{true};
  std::string readyError;
  // What the hosts do when a gather asks them to report (collect).
  std::function<kit::gerr::Result<void>()> onCollect = [] { return kit::gerr::Result<void>{}; };
  std::atomic<int> collects{0};

  kit::gerr::Result<std::vector<message::Checker>> CheckEnv(bool, int64_t, int64_t) override {
    Record("check");
    return std::vector<message::Checker>{};
  }
  kit::gerr::Result<void> HasReady() const override {
    if (!ready) return kit::gerr::Fail(std::string(kNotReadyText));
    return {};
  }
  kit::gerr::Result<void> TriggerGatherPkg() override {
    Record("collect");
    ++collects;
    return onCollect();
  }
  kit::gerr::Result<void> Ready() override {
    Record("ready");
    if (!readyError.empty()) return kit::gerr::Fail(readyError);
    ready = true;
    return {};
  }
  // As Ready; the list is kept for ReadiedWith.
  kit::gerr::Result<void> ReadyWith(const internal::storage::HostConfig& hosts) override {
    {
      std::lock_guard lock(mu_);
      readiedWith_.push_back(hosts);
    }
    return Ready();
  }
  kit::gerr::Result<void> DeliverAllClientsMerxWorkerFiles() override { return Record("worker files"); }
  kit::gerr::Result<void> MerxWorkerInitEnv() override {
    Record("init");
    if (initEnvError) return std::unexpected(*initEnvError);
    return {};
  }
  kit::gerr::Result<void> MerxWorkerUpdateEnv() override {
    Record("update_env");
    if (initEnvError) return std::unexpected(*initEnvError);
    return {};
  }
  const worker::PathConfig& GetPathConfig() const override { return path_; }

  // One package after the other, as SshWorker's stream copies them.
  void DeliverPackages(const std::string& host, const std::vector<worker::PackagePtr>& pkgs,
                       const worker::DeliverReport& report) override {
    for (const worker::PackagePtr& pkg : pkgs) {
      if (report.started) report.started(pkg);
      auto copied = Copy(host, *pkg);
      if (report.ended) report.ended(pkg, copied);
    }
  }

  worker::RunResult DeployOne(const std::string& n, const std::string& p, const std::string& t) override {
    return RunOnAll("deploy", n, p, t);
  }
  worker::RunResult ExecInstallStartPostscriptAction(const std::string& n, const std::string& p,
                                                     const std::string& t) override {
    return RunOnAll("install_start_postscript", n, p, t);
  }
  worker::RunResult ExecUpdateStartPostscriptAction(const std::string& n, const std::string& p,
                                                    const std::string& t) override {
    return RunOnAll("update_start_postscript", n, p, t);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls that begin with `prefix`, prefix removed.
  std::vector<std::string> CallsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    }
    return out;
  }
  int MaxCopies(const std::string& host) const {
    std::lock_guard lock(mu_);
    auto it = maxCopies_.find(host);
    return it == maxCopies_.end() ? 0 : it->second;
  }
  int MaxDeploys() const {
    std::lock_guard lock(mu_);
    return maxDeploys_;
  }
  // The host lists ReadyWith was given, in call order.
  std::vector<internal::storage::HostConfig> ReadiedWith() const {
    std::lock_guard lock(mu_);
    return readiedWith_;
  }

 private:
  kit::gerr::Result<void> Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    return {};
  }

  kit::gerr::Result<void> Copy(const std::string& host, const worker::Package& pkg) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("copy " + host + " " + pkg.Name);
      int now = ++activeCopies_[host];
      maxCopies_[host] = std::max(maxCopies_[host], now);
    }
    std::this_thread::sleep_for(copyTime);
    std::lock_guard lock(mu_);
    --activeCopies_[host];
    if (failCopy.contains(host + "/" + pkg.Name)) return kit::gerr::Fail("disk full on " + host);
    return {};
  }

  worker::RunResult RunOnAll(const std::string& action, const std::string& name, const std::string& path,
                             const std::string& tar) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(action + " " + name + " " + path + " " + tar);
      maxDeploys_ = std::max(maxDeploys_, ++activeDeploys_);
    }
    std::this_thread::sleep_for(deployTime);
    worker::RunResult out;
    std::lock_guard lock(mu_);
    --activeDeploys_;
    for (const std::string& host : hosts_) {
      worker::ExecResult r{host, action + " ok", std::nullopt, 0};
      if (auto f = failDeploy.find(host + "/" + name); f != failDeploy.end()) {
        r.Info = f->second;
        r.Err = kit::gerr::Error("exit status 1");
        r.ExitStatus = 1;
        out.Err = r.Err;
      }
      out.Results[host] = r;
    }
    return out;
  }

  const std::vector<std::string> hosts_;
  const worker::PathConfig path_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, int> activeCopies_, maxCopies_;
  int activeDeploys_ = 0, maxDeploys_ = 0;
  std::vector<internal::storage::HostConfig> readiedWith_;
};

}  // namespace tests::testing
