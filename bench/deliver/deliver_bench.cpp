// bench_deliver KNOWN_HOSTS KEYFILE STATIC_DIR GROUP REMOTE_MERX_DIR IP:PORT...
//
// Connects every host as root with the key, then runs the delivery phase of a
// deployment over every package of STATIC_DIR/GROUP, each placed on every host
// (one task per host, one stream per host), and prints the seconds it took.
// Nothing is deployed.
//
// With RESTORE_FROM=DIR in the environment, DIR on every host (what an earlier
// delivery left there, kept aside) is renamed to REMOTE_MERX_DIR/GROUP after
// Ready has emptied the remote work directory: the delivery then finds every
// package in place, as a redelivery of unchanged packages does.
//
// With PER_PACKAGE=N in the environment, each host's packages are copied one
// DeliverPackage (one remote command and channel) each instead, N at a time on
// the host's one connection: how concurrent channels on one SSH session
// compare with one after another.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/ready_worker.h"
#include "internal/command/quote.h"
#include "internal/deliver/deploy/deployment_run.h"
#include "kit/task/for_each.h"

namespace deploy = internal::deliver::deploy;
namespace worker = internal::deliver::deploy::worker;

namespace {

// A run whose packages are given and that deploys no group.
class CopyOnlyRun : public deploy::base {
 public:
  using deploy::base::base;
  worker::Packages pkgs;

  kit::gerr::Result<deploy::ExecResults> DeliverCallback(const std::string&,
                                                         std::shared_ptr<deploy::IDispatcher>) override {
    return deploy::ExecResults{};
  }
  std::vector<std::string> DeployGroupsOrders() override { return {}; }
  kit::gerr::Result<void> GenerateClusterLayout(const worker::Packages&) override { return {}; }
  kit::gerr::Result<worker::Packages> GetDeployPackages() override {
    auto d = deploy::NewRunDispatcher(pkgs, logger_, internal::edition::Edition{});
    if (!d) return std::unexpected(d.error());
    setDispatcher(*d);
    return pkgs;
  }
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context&) override { return {}; }
};

// Reports nothing installed; the bench never asks.
class NoGather : public deploy::Gather {
 public:
  kit::gerr::Result<deploy::ClientsPackages> GatherPkg(const kit::ctx::Context&) override {
    return deploy::ClientsPackages{};
  }
  std::string GetVantrelInfo() override { return ""; }
  std::shared_ptr<const creator::vantrel_info::VantrelInfo> GetVantrelLoginInfo() override {
    return std::make_shared<creator::vantrel_info::VantrelInfo>();
  }
  void SetClientPackages(const std::string&, worker::Packages) override {}
  kit::gerr::Result<void> SetVantrelInfo(std::string) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s KNOWN_HOSTS KEYFILE STATIC_DIR GROUP REMOTE_MERX_DIR IP:PORT...\n", argv[0]);
    return 2;
  }
  auto ready =
      bench::MakeReadyWorker(argv[1], argv[2], argv[3], argv[5], std::vector<std::string>(argv + 6, argv + argc));
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().Text().c_str());
    return 1;
  }
  const std::string data = ready->data_dir;
  auto storage = ready->storage;
  auto wrk = ready->worker;
  std::vector<std::string> ips;
  for (const auto& h : *ready->hosts.HostConfigList) ips.push_back(h.Ip);

  deploy::BaseDeps deps;
  deps.worker = wrk;
  deps.gatherControl = std::make_shared<NoGather>();
  deps.storage = storage;
  CopyOnlyRun run(std::move(deps));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(argv[3]) + "/" + argv[4])) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto pkg = std::make_shared<worker::Package>();
    pkg->Name = name;
    pkg->Group = argv[4];
    pkg->IpList = ips;
    run.pkgs.push_back(pkg);
  }
  run.pkgs.push_back(deploy::DeployInitPackage());

  if (const char* saved = std::getenv("RESTORE_FROM"); saved != nullptr) {
    const std::string group_dir = std::string(argv[5]) + "/" + argv[4];
    auto moved = wrk->RunOnAllHosts("mv -T -- " + internal::command::ShellQuote(saved) + " " +
                                    internal::command::ShellQuote(group_dir));
    if (moved.Err) {
      std::fprintf(stderr, "restore %s: %s\n", saved, moved.Err->Text().c_str());
      return 1;
    }
  }

  if (const char* per = std::getenv("PER_PACKAGE"); per != nullptr && std::atoi(per) > 0) {
    const size_t at_once = static_cast<size_t>(std::atoi(per));
    std::atomic<int> failures = 0;
    auto start = std::chrono::steady_clock::now();
    auto ran = kit::task::ForEach(ips, ips.size(), [&](const std::string& ip) {
      auto copied = kit::task::ForEach(run.pkgs, at_once, [&](const worker::PackagePtr& pkg) {
        if (pkg->Group != argv[4]) return;  // the init package is not in the static directory
        if (auto ok = wrk->DeliverPackage(ip, *pkg); !ok) {
          std::fprintf(stderr, "%s %s: %s\n", ip.c_str(), pkg->Name.c_str(), ok.error().Text().c_str());
          ++failures;
        }
      });
      if (!copied) ++failures;
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(data);
    if (!ran || failures > 0) return 1;
    std::printf("%.3f\n", secs);
    return 0;
  }

  run.InitProgress();
  auto pkgs = run.GetDeployPackages();
  if (!pkgs || !run.InitPackagesProgress(*pkgs)) return 1;
  auto start = std::chrono::steady_clock::now();
  run.Deliver(kit::ctx::Background(), *pkgs, {}, [](const std::string&, std::shared_ptr<deploy::IDispatcher>) {
    return kit::gerr::Result<deploy::ExecResults>(deploy::ExecResults{});
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(data);
  auto progress = run.GetProgress();
  if (!progress || progress->Status != deploy::kStatusDone) {
    std::fprintf(stderr, "delivery failed:\n%s\n", progress ? progress->ToMsg().c_str() : "");
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}
