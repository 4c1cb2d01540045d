#include "internal/deliver/deploy/base.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <semaphore>
#include <system_error>
#include <thread>

#include "internal/apierrors/apierrors.h"
#include "internal/command/local.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy {

using kit::gerr::Error;
using kit::gerr::Result;

namespace {

// Copies running at once on one host.
constexpr int kCopiesPerHost = 5;
constexpr auto kIdleWait = std::chrono::seconds(1);

std::string JoinNames(const ComponentMap& components) {
  std::string out = "[";
  for (const auto& [name, node] : components) {
    if (out.size() > 1) out += ' ';
    out += name;
  }
  return out + "]";
}

}  // namespace

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

base::base(BaseDeps deps)
    : worker_(std::move(deps.worker)),
      gatherControl_(std::move(deps.gatherControl)),
      newComponentsConfig_(std::move(deps.newComponentsConfig)),
      storage_(std::move(deps.storage)),
      parallelism_(std::max(1, deps.parallelism)),
      logger_(deps.logger ? std::move(deps.logger) : slog::NewNop()),
      sleep_(deps.sleep ? std::move(deps.sleep) : SleepFn(RealSleep)) {}

std::shared_ptr<IProgress> base::progress() const {
  std::lock_guard lock(mu_);
  return progressControl_;
}

std::shared_ptr<IDispatcher> base::currentDispatcher() const {
  std::lock_guard lock(mu_);
  return dispatcher_;
}

void base::setDispatcher(std::shared_ptr<IDispatcher> dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
}

void base::InitProgress() {
  auto fresh = NewProgress(logger_);
  std::lock_guard lock(mu_);
  progressControl_ = std::move(fresh);
}

Result<DeliverProgress> base::GetProgress() {
  auto p = progress();
  if (!p) {
    DeliverProgress empty;
    empty.Status = kStatusPending;
    return empty;
  }
  return p->GetProgress();
}

Result<void> base::InitPackagesProgress(const worker::Packages& pkgs) {
  auto p = progress();
  if (!p) return kit::gerr::Fail("deployment progress is not initialised");
  return p->InitPackagesProgress(pkgs);
}

Result<void> base::SetProgress(const kit::ctx::Context&, const std::string& host, const std::string& pkg, int status,
                               const std::string& msg) {
  auto p = progress();
  if (!p) return kit::gerr::Fail("no deployment has been started");
  PackageProgress item;
  item.Name = pkg;
  item.Status = status;
  item.Msg = msg;
  return p->UpdateHostDeliverProgress(host, {item});
}

// ---- delivery phase ----

void base::deliverToHost(const std::shared_ptr<IProgress>& progress, const std::string& host,
                         const std::vector<worker::PackagePtr>& pkgs) {
  auto entry = [&](const worker::PackagePtr& pkg, int status, std::string msg) {
    PackageProgress item;
    item.Name = pkg->Name;
    item.Group = pkg->Group;
    item.Action = std::string(kActionDeliver);
    item.Status = status;
    item.Msg = std::move(msg);
    (void)progress->UpdateHostDeliverProgress(host, {item});
  };
  // A worker that copies a host's packages in one stream reports each package
  // as it goes; at most one copy runs at a time then.
  worker::DeliverReport report{
      .started = [&](const worker::PackagePtr& pkg) { entry(pkg, kStatusRunning, "deliver start..."); },
      .ended =
          [&](const worker::PackagePtr& pkg, const Result<void>& copied) {
            if (copied) entry(pkg, kStatusDone, "deliver success...");
            else entry(pkg, kStatusFailed, "deliver failed:" + copied.error().Text());
          },
  };
  if (worker_->DeliverPackages(host, pkgs, report)) return;
  std::counting_semaphore<kCopiesPerHost> slots(kCopiesPerHost);
  std::vector<std::thread> copies;
  for (const worker::PackagePtr& pkg : pkgs) {
    PackageProgress item;
    item.Name = pkg->Name;
    item.Group = pkg->Group;
    item.Action = std::string(kActionDeliver);
    slots.acquire();  // waits while all runners of this host are busy
    try {
      copies.emplace_back([this, &slots, progress, host, pkg, item]() mutable {
        item.Status = kStatusRunning;
        item.Msg = "deliver start...";
        (void)progress->UpdateHostDeliverProgress(host, {item});
        auto copied = worker_->DeliverPackage(host, *pkg);
        if (copied) {
          item.Status = kStatusDone;
          item.Msg = "deliver success...";
        } else {
          item.Status = kStatusFailed;
          item.Msg = "deliver failed:" + copied.error().Text();
        }
        (void)progress->UpdateHostDeliverProgress(host, {item});
        slots.release();
      });
    } catch (const std::system_error& e) {
      slots.release();
      item.Status = kStatusFailed;
      item.Msg = std::string("submit scp task error:") + e.what();
      (void)progress->UpdateHostDeliverProgress(host, {item});
    }
  }
  for (auto& t : copies) t.join();
}

void base::deliverPhase(const std::shared_ptr<IProgress>& progress, const worker::Packages& pkgs) {
  (void)progress->SetAction(kActionDeliver);
  std::vector<std::string> hosts;
  std::map<std::string, std::vector<worker::PackagePtr>> byHost;
  for (const worker::PackagePtr& pkg : pkgs) {
    for (const std::string& ip : pkg->IpList) {
      if (!byHost.contains(ip)) hosts.push_back(ip);
      byHost[ip].push_back(pkg);
    }
  }
  std::vector<std::thread> tasks;
  for (const std::string& host : hosts) {
    try {
      tasks.emplace_back([this, progress, host, &byHost] { deliverToHost(progress, host, byHost.at(host)); });
    } catch (const std::system_error& e) {
      // No task for this host: each of its copies counts as refused.
      for (const worker::PackagePtr& pkg : byHost.at(host)) {
        PackageProgress item;
        item.Name = pkg->Name;
        item.Group = pkg->Group;
        item.Action = std::string(kActionDeliver);
        item.Status = kStatusFailed;
        item.Msg = std::string("submit scp task error:") + e.what();
        (void)progress->UpdateHostDeliverProgress(host, {item});
      }
    }
  }
  for (auto& t : tasks) t.join();
}

// ---- deploy phase ----

GroupOutcome base::deployGroup(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                               const ActionFn& action) {
  auto progress = this->progress();
  std::atomic<bool> cancel{false};
  std::mutex mu;  // guards the three below
  ExecResults results;
  ComponentMap handedOut;
  std::optional<Error> failure;

  auto end = [&](const Error& err) {
    cancel = true;
    std::lock_guard lock(mu);
    if (!failure) failure = err;
  };

  auto scheduler = [&] {
    for (;;) {
      if (cancel) return;
      if (dispatcher->IsFinish(group)) {
        logger_->Debugf("{} finish", group);
        cancel = true;
        return;
      }
      auto next = dispatcher->NextComponent(group);
      if (!next) {
        logger_->Errorf("{} cancel", next.error().Text());
        return end(next.error());
      }
      ComponentPtr comp = *next;
      if (!comp) {
        sleep_(kIdleWait);
        continue;
      }
      {
        std::lock_guard lock(mu);
        handedOut[comp->ComponentName] = comp;
      }
      logger_->Infof("next component: {}", comp->ComponentName);
      worker::RunResult outcome = action(comp->ComponentName, comp->InstallPath, comp->TarPath);
      for (const auto& [host, result] : outcome.Results) {
        {
          std::lock_guard lock(mu);
          results[fmt::format("{}-{}", host, comp->ComponentName)] = result;
        }
        if (!result.Err) continue;
        PackageProgress item;
        item.Name = worker::PackageName(comp->ComponentName);
        item.Status = kStatusFailed;
        item.Msg = result.Info;
        item.Action = std::string(kActionDeploy);
        auto updated = progress ? progress->UpdateHostDeliverProgress(host, {item})
                                : Result<void>(kit::gerr::Fail("deployment progress is not initialised"));
        if (!updated) {
          logger_->Errorf("{} cancel", outcome.Err ? outcome.Err->Text() : updated.error().Text());
          return end(updated.error());
        }
      }
      if (outcome.Err) {
        logger_->Errorf("{} cancel", outcome.Err->Text());
        return end(*outcome.Err);
      }
      logger_->Debugf("{} set done", comp->ComponentName);
      dispatcher->SetDone(comp->ComponentName);
    }
  };

  std::vector<std::thread> workers;
  for (int i = 0; i < parallelism_; ++i) {
    try {
      workers.emplace_back(scheduler);
    } catch (const std::system_error& e) {
      // Fewer workers only slow the group down; none at all fails it.
      if (workers.empty()) end(Error(std::string("start scheduling worker: ") + e.what()));
      break;
    }
  }
  for (auto& w : workers) w.join();

  if (failure) return GroupOutcome{{}, {}, failure};
  GroupOutcome out{std::move(results), std::move(handedOut), std::nullopt};
  for (const auto& [key, result] : out.results) {
    if (result.Err) {
      out.err = *result.Err;
      break;
    }
  }
  return out;
}

Result<ExecResults> base::cutOver(const std::string& group, const std::shared_ptr<IDispatcher>& dispatcher,
                                  const ActionFn& action, std::string_view actionName) {
  GroupOutcome outcome = deployGroup(group, dispatcher, action);
  if (outcome.err) {
    logger_->Errorf("exec group:`{}` {} error\n", group, actionName);
    return std::unexpected(*outcome.err);
  }
  return ExecResults{};
}

void base::Deliver(const worker::Packages& pkgs, const std::vector<std::string>& groups, DeliverCallbackFn callback) {
  auto progress = this->progress();
  auto dispatcher = currentDispatcher();
  if (!progress) {
    logger_->Error("deliver called before the progress record was made");
    return;
  }
  deliverPhase(progress, pkgs);

  auto snapshot = progress->GetProgress();
  bool copyFailed = !snapshot;
  if (snapshot) {
    for (const auto& [ip, host] : snapshot->HostsProgress) {
      if (host.GetStatus() == kStatusFailed) copyFailed = true;
    }
  }
  if (copyFailed || !dispatcher) {
    progress->SetDeliverStatusFailed();
    return;
  }

  (void)progress->SetAction(kActionDeploy);
  for (const std::string& group : groups) {
    GroupOutcome outcome = deployGroup(group, dispatcher, DeployOneAction());
    if (!outcome.err) {
      logger_->Infof("dispatchComponents: {}", JoinNames(outcome.handedOut));
      auto done = callback(group, NewIndependentDispatcher(outcome.handedOut));
      if (!done) outcome.err = done.error();
    }
    if (outcome.err) {
      progress->SetDeliverStatusFailed();
      return;
    }
  }

  if (auto gathered = gatherControl_->GatherPkg(); !gathered) {
    // The platform information of the finished run stays as it was; the
    // failure is only logged.
    logger_->Error(fmt::format("获取现网信息失败，错误详情:{}", gathered.error().Text()));
  }
  (void)progress->SetAction(kActionFinish);
}

ActionFn base::DeployOneAction() {
  return [w = worker_](const std::string& name, const std::string& path, const std::string& tar) {
    return w->DeployOne(name, path, tar);
  };
}

ActionFn base::InstallStartPostscriptAction() {
  return [w = worker_](const std::string& name, const std::string& path, const std::string& tar) {
    return w->ExecInstallStartPostscriptAction(name, path, tar);
  };
}

ActionFn base::UpdateStartPostscriptAction() {
  return [w = worker_](const std::string& name, const std::string& path, const std::string& tar) {
    return w->ExecUpdateStartPostscriptAction(name, path, tar);
  };
}

// ---- package tree ----

Result<std::map<std::string, worker::PackagePtr>> base::parsePackages(std::span<const std::string_view> groups) {
  const std::string staticDir = worker_->GetPathConfig().StaticDir;
  std::map<std::string, worker::PackagePtr> out;
  for (std::string_view group : groups) {
    std::string dir = kit::path::Join({staticDir, group});
    if (!command::PathExists(dir)) {
      logger_->Warnf("path: {} not exist\n", dir);
      continue;
    }
    std::vector<std::string> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), endIt; !ec && it != endIt; it.increment(ec)) {
      entries.push_back(it->path().filename().string());
    }
    if (ec) return kit::gerr::Fail(fmt::format("read dir {}: {}", dir, ec.message()));
    std::sort(entries.begin(), entries.end());  // packages are read in name order

    auto versions = worker::ReadDepsYaml(dir, group);
    if (!versions) return std::unexpected(versions.error());
    if (!*versions) continue;  // no deps.yaml: the group has no packages
    for (const std::string& entry : entries) {
      std::string conf = kit::path::Join({dir, entry, "package.conf.yaml"});
      if (!command::PathExists(conf)) continue;
      auto version = (*versions)->find(entry);
      auto pkg = worker::ParsePackage(conf, entry, std::string(group),
                                      version == (*versions)->end() ? "" : version->second);
      if (!pkg) return std::unexpected(pkg.error());
      out[entry] = std::make_shared<worker::Package>(std::move(*pkg));
    }
  }
  for (const auto& [name, pkg] : out) {
    std::string deps;
    for (const auto& d : pkg->Dependencies) deps += (deps.empty() ? "" : " ") + d.Name;
    logger_->Debugf("packageMap: {}, [{}]", name, deps);
  }
  return out;
}

worker::PackagePtr DeployInitPackage() {
  auto pkg = std::make_shared<worker::Package>();
  pkg->Name = "deploy_init";
  pkg->InstallPath = "/usr/local/vantrel/deploy_init";
  pkg->Group = "deploy_init";
  return pkg;
}

Result<std::shared_ptr<IDispatcher>> buildDispatcher(const worker::Packages& pkgs, const slog::LoggerPtr& logger) {
  DependencyGraph graph(logger);
  for (const auto& pkg : pkgs) addComponent(graph, *pkg);
  auto dispatcher = BuildDispatcher(graph, pkgs);
  if (!dispatcher) return std::unexpected(dispatcher.error());
  return std::shared_ptr<IDispatcher>(*dispatcher);
}

void addComponent(DependencyGraph& graph, const worker::Package& pkg) {
  auto node = std::make_shared<Component>();
  if (pkg.Name == "deploy_init") {
    node->ComponentName = "deploy_init";
    node->ComponentGroup = "deploy_init";
    node->InstallPath = "/usr/local/vantrel/deploy_init";
    node->TarPath = "deploy_init";
    graph.AddComponent(node);
    return;
  }
  static const std::map<std::string, std::string> kGroupOverride = {
      {"python_linux", "python"},     {"vantadmin", "vantadmin"},         {"vantrel_init", "vantrel_init"},
      {"install_agent", "install_agent"}, {"grafana_db", "logic-init-db"}, {"vant_command_db", "logic-init-db"},
      {"vant_flow_db", "logic-init-db"},  {"deploy_db", "logic-init-db"},
  };
  node->ComponentName = worker::ComponentName(pkg.Name);
  for (const auto& svc : pkg.ServiceList) node->ServiceNames.push_back(svc.Name);
  if (pkg.Name == "mysql") node->ServiceNames.push_back("data.mysql");
  node->Version = pkg.Version;
  node->InstallPath = pkg.InstallPath;
  node->TarPath = kit::path::Join({pkg.Group, pkg.Name, pkg.Name + ".tar.gz"});
  auto over = kGroupOverride.find(pkg.Name);
  node->ComponentGroup = over != kGroupOverride.end() ? over->second : pkg.Group;
  graph.AddComponent(node);
}

}  // namespace internal::deliver::deploy
