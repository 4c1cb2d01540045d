#include "internal/deliver/deploy_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "internal/apierrors/apierrors.h"
#include "internal/command/local.h"
#include "internal/deliver/deploy/installer.h"
#include "internal/deliver/deploy/updater.h"
#include "internal/edition/edition.h"

namespace internal::deliver {

using kit::gerr::Result;

std::shared_ptr<deploy::Interface> MakeRunObject(bool isInstall, deploy::BaseDeps deps) {
  if (isInstall) return std::make_shared<deploy::installer>(std::move(deps));
  return std::make_shared<deploy::updater>(std::move(deps));
}

Result<void> CpCopy(const std::string& from, const std::string& to) {
  auto out = command::Execute("cp", {"-a", "-r", "-f", "--", from, to});
  if (!out.ok()) {
    std::string said = out.out;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return kit::gerr::Fail(fmt::format("cp {} {}: {}: {}", from, to, out.err->Text(), said));
  }
  return {};
}

namespace {

std::unexpected<kit::gerr::Error> ApiFail(apierrors::ApiError status) {
  return kit::gerr::Fail(kit::gerr::Error(std::move(status)));
}

}  // namespace

DeployControl::DeployControl() : DeployControl(MakeRunObject, CpCopy) {}

DeployControl::DeployControl(RunFactory factory, CopyFn copy) : factory_(std::move(factory)), copy_(std::move(copy)) {}

Result<void> DeployControl::Ready(std::shared_ptr<deploy::worker::Worker> worker,
                                  std::shared_ptr<storage::IStorage> store, slog::LoggerPtr logger, bool isInstall,
                                  deploy::worker::NewComponentsConfig newComponents, int parallelism,
                                  std::shared_ptr<deploy::Gather> gatherer, deploy::worker::PathConfig pathConfig) {
  if (!logger) logger = slog::NewNop();

  StagingEnv env{
      store.get(), {pathConfig.ConfDir, pathConfig.StaticDir, pathConfig.DataDir}, copy_, edition::CurrentEdition()};
  // Two stagings at once would mix their files; the network steps below need
  // no such guard (the last bundle staged is the one every delivery sends).
  std::unique_lock stagingLock(stagingMutex_);
  auto staged = GenerateDeployInitFiles(env);
  stagingLock.unlock();
  if (!staged) {
    logger->Errorf("deploy control init env fail, {}", staged.error().Text());
    return staged;
  }
  if (auto sent = worker->DeliverAllClientsMerxWorkerFiles(); !sent) {
    logger->Errorf("deliver all clients merx worker files fail, {}", sent.error().Text());
    return sent;
  }
  deploy::BaseDeps deps;
  deps.worker = worker;
  deps.gatherControl = std::move(gatherer);
  deps.newComponentsConfig = std::move(newComponents);
  deps.storage = store;
  deps.parallelism = parallelism;
  deps.logger = logger;
  SetEntity(factory_(isInstall, std::move(deps)));

  if (auto ready = worker->Ready(); !ready) {
    logger->Errorf("store install info fail, {}", ready.error().Text());
    return ready;
  }
  return {};
}

Result<void> DeployControl::Run(const kit::ctx::Context& ctx) {
  std::shared_ptr<deploy::Interface> entity = Entity();
  if (!entity) return ApiFail(apierrors::NewErrorFailedPreCondition("deploy control is not ready"));

  entity->InitProgress();
  // A preparation that fails ends the new record as failed with the same
  // text, so the run reads failed (and may be retried), never running.
  using MakeError = apierrors::ApiError (*)(std::string);
  auto fail = [&](MakeError make, std::string message) {
    entity->SetDeliverStatusFailed(message);
    return ApiFail(make(std::move(message)));
  };
  if (auto env = entity->InitEnv(ctx); !env) {
    return fail(apierrors::NewErrorInternal, fmt::format("环境检查失败，错误详情:{}", env.error().Text()));
  }
  auto pkgs = entity->GetDeployPackages();
  if (!pkgs) {
    return fail(apierrors::NewErrorFailedPreCondition, fmt::format("获取包列表失败，错误详情:{}", pkgs.error().Text()));
  }
  if (auto layout = entity->GenerateClusterLayout(*pkgs); !layout) {
    return fail(apierrors::NewErrorInternal, fmt::format("生成集群组件布局失败，错误详情:{}", layout.error().Text()));
  }
  if (auto init = entity->InitPackagesProgress(*pkgs); !init) {
    return fail(apierrors::NewErrorFailedPreCondition,
                fmt::format("初始化部署进度失败, 错误详情：{}", init.error().Text()));
  }
  std::vector<std::string> groups = entity->DeployGroupsOrders();

  // The task owns its run object: Rest or a new Ready only drop the control's
  // reference. It starts from the background context: the request that
  // started it ends long before the deployment does.
  auto task = kit::task::Task::Start(kit::ctx::Background(), [entity, pkgs = std::move(*pkgs),
                                                              groups =
                                                                  std::move(groups)](const kit::ctx::Context& runCtx) {
    entity->Deliver(runCtx, pkgs, groups, [entity](const std::string& group, std::shared_ptr<deploy::IDispatcher> d) {
      return entity->DeliverCallback(group, std::move(d));
    });
  });
  if (!task) return fail(apierrors::NewErrorInternal, task.error().Text());
  std::vector<kit::task::Task> ended;
  {
    std::lock_guard lock(mu_);
    auto done = std::partition(deployments_.begin(), deployments_.end(), [](const auto& t) { return !t.Done(); });
    std::move(done, deployments_.end(), std::back_inserter(ended));
    deployments_.erase(done, deployments_.end());
    deployments_.push_back(std::move(*task));
  }
  return {};  // `ended` is joined here, outside the lock (their functions have returned)
}

void DeployControl::Wait() {
  std::vector<kit::task::Task> running;
  {
    std::lock_guard lock(mu_);
    running.swap(deployments_);
  }
  for (auto& task : running) task.Join();
}

void DeployControl::Rest() { SetEntity(nullptr); }

std::shared_ptr<deploy::Interface> DeployControl::Entity() const {
  std::lock_guard lock(mu_);
  return entity_;
}

void DeployControl::SetEntity(std::shared_ptr<deploy::Interface> entity) {
  std::shared_ptr<deploy::Interface> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(entity_, std::move(entity));
  }
  // `old` is released here, outside the lock.
}

Result<deploy::DeliverProgress> DeployControl::GetProgress() const {
  if (auto entity = Entity()) return entity->GetProgress();
  deploy::DeliverProgress empty;
  empty.Status = deploy::kStatusPending;
  return empty;
}

Result<void> DeployControl::SetProgress(const kit::ctx::Context& ctx, const std::string& host, const std::string& pkg,
                                        int status, const std::string& msg) const {
  auto entity = Entity();
  if (!entity) return kit::gerr::Fail("no deployment has been prepared");
  return entity->SetProgress(ctx, host, pkg, status, msg);
}

DeployControl& DefaultDeployControl() {
  static DeployControl control;
  return control;
}

}  // namespace internal::deliver
