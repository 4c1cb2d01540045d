#include "internal/deliver/deploy_control.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "internal/apierrors/apierrors.h"
#include "internal/deliver/deploy/installer.h"
#include "internal/deliver/deploy/updater.h"
#include "internal/edition/edition.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"

namespace internal::deliver {

using kit::gerr::Result;

std::shared_ptr<deploy::Interface> MakeRunObject(bool isInstall, deploy::BaseDeps deps) {
  if (isInstall) return std::make_shared<deploy::installer>(std::move(deps));
  return std::make_shared<deploy::updater>(std::move(deps));
}

Result<void> CpCopy(const std::string& from, const std::string& to) {
  // The texts the cp command gave when it did this; operators look them up.
  auto failed = [&](std::string_view why) {
    return kit::gerr::Fail(fmt::format("cp {} {}: exit status 1: cp: {}", from, to, why));
  };
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    return failed(fmt::format("cannot stat '{}': {}", from, std::strerror(errno)));
  }
  // A directory that is there receives the copy under the source's name.
  std::string target = to;
  if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    target = (std::filesystem::path(to) / kit::path::Base(from)).string();
  }
  if (auto copied = kit::fsx::CopyTree(from, target, {.keepLinks = true, .refuse = nullptr}); !copied) {
    return failed(copied.error().Text());
  }
  return {};
}

namespace {

std::unexpected<kit::gerr::Error> ApiFail(apierrors::ApiError status) {
  return kit::gerr::Fail(kit::gerr::Error(std::move(status)));
}

}  // namespace

DeployControl::DeployControl(DeployControlDeps deps, edition::Edition edition)
    : DeployControl(std::move(deps), std::move(edition), MakeRunObject, CpCopy) {}

DeployControl::DeployControl(DeployControlDeps deps, edition::Edition edition, RunFactory factory, CopyFn copy)
    : deps_(std::move(deps)),
      logger_(deps_.logger ? deps_.logger : slog::NewNop()),
      edition_(std::move(edition)),
      factory_(std::move(factory)),
      copy_(std::move(copy)) {}

Result<void> DeployControl::Ready(bool isInstall, deploy::worker::NewComponentsConfig newComponents) {
  return ready(isInstall, std::move(newComponents), std::nullopt);
}

Result<void> DeployControl::Ready(bool isInstall, deploy::worker::NewComponentsConfig newComponents,
                                  storage::HostConfig submitted) {
  return ready(isInstall, std::move(newComponents), std::move(submitted));
}

Result<void> DeployControl::ready(bool isInstall, deploy::worker::NewComponentsConfig newComponents,
                                  std::optional<storage::HostConfig> submitted) {
  if (auto staged = stage(std::move(submitted)); !staged) {
    logger_->Errorf("deploy control init env fail, {}", staged.error().Text());
    return staged;
  }
  if (auto sent = deps_.worker->DeliverAllClientsMerxWorkerFiles(); !sent) {
    logger_->Errorf("deliver all clients merx worker files fail, {}", sent.error().Text());
    return sent;
  }
  deploy::BaseDeps deps;
  deps.worker = deps_.worker;
  deps.gatherControl = deps_.gather;
  deps.newComponentsConfig = std::move(newComponents);
  deps.storage = deps_.storage;
  deps.parallelism = deps_.parallelism;
  deps.logger = logger_;
  deps.edition = edition_;
  SetEntity(factory_(isInstall, std::move(deps)));

  if (auto ready = connectStagedHosts(); !ready) {
    logger_->Errorf("store install info fail, {}", ready.error().Text());
    return ready;
  }
  return {};
}

Result<void> DeployControl::stage(std::optional<storage::HostConfig> submitted) {
  const auto& path = deps_.pathConfig;
  StagingEnv env{deps_.storage.get(), {path.ConfDir, path.StaticDir, path.DataDir}, copy_, edition_.CurrentEdition};
  // Two stagings at once would mix their files; the network steps need no
  // such guard (the last bundle staged is the one every delivery sends).
  std::lock_guard lock(stagingMutex_);
  if (!submitted) {
    auto stored = deps_.storage->GetHostConfig();
    if (!stored) return std::unexpected(stored.error());
    submitted = std::move(*stored);
  }
  auto staged = GenerateDeployInitFiles(env, std::move(*submitted));
  if (!staged) return std::unexpected(staged.error());
  lastStaged_ = std::move(*staged);
  return {};
}

Result<void> DeployControl::connectStagedHosts() {
  // The list is taken once this connecting's turn has come: when another
  // readiness staged after this one, both connect its list, as the store has
  // it, whichever order they come in.
  std::lock_guard lock(connectMutex_);
  storage::HostConfig hosts;
  {
    std::lock_guard staging(stagingMutex_);
    hosts = lastStaged_;
  }
  return deps_.worker->ReadyWith(hosts);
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

}  // namespace internal::deliver
