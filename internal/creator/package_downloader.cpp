#include "internal/creator/package_downloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "internal/creator/package_files.h"
#include "internal/download/download.h"
#include "internal/id/id.h"
#include "kit/task/pool.h"
#include "kit/task/task.h"
#include "slog/context/context.h"

namespace internal::creator {

using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

// The packages and progress entries of one downloader, shared with its
// download tasks (which outlive a reset and then write into a retired set).
struct PackageDownloader::Entries {
  mutable std::mutex mu;  // guards the two maps
  std::map<std::string, ComponentPackage> packages;
  std::map<std::string, DownloadProgress> progresses;
};

namespace {

using Entries = PackageDownloader::Entries;

// What a download task needs; copied into every task.
struct TaskEnv {
  std::shared_ptr<Entries> entries;
  std::string downloaderID;
  std::string staticDir;
  slog::LoggerPtr logger;
};

void FinishPackage(const TaskEnv& env, const std::string& name, int64_t total, int64_t completed,
                   const std::optional<std::string>& failure) {
  if (failure) {
    env.logger->Errorf("downloader id: {}, msg: {}", env.downloaderID,
                       fmt::format("组件`{}`下载失败:{}", name, *failure));
  }
  std::lock_guard lock(env.entries->mu);
  auto it = env.entries->progresses.find(name);
  if (it == env.entries->progresses.end()) return;
  DownloadProgress& p = it->second;
  if (failure) {
    p.Percent = DownloadPercent(total, completed, true);
    p.Err = Error(*failure);
    p.Status = kDownloadFailed;
  } else {
    p.Percent = 100;
    p.Err.reset();
    p.Status = kDownloadDone;
  }
}

// One package: download, place, record the outcome.
void DownloadTask(const TaskEnv& env, const std::string& name) {
  ComponentPackage pkg;
  {
    std::lock_guard lock(env.entries->mu);
    auto it = env.entries->packages.find(name);
    if (it == env.entries->packages.end() || !env.entries->progresses.contains(name)) return;
    pkg = it->second;
  }
  auto progress = [&](int64_t total, int64_t completed) {
    std::lock_guard lock(env.entries->mu);
    auto it = env.entries->progresses.find(name);
    if (it == env.entries->progresses.end()) return;
    it->second.FileSize = total;
    it->second.Status = kDownloadRunning;
    it->second.Percent = DownloadPercent(total, completed, false);
  };
  auto done = [&](const std::string& path, int64_t total, int64_t completed, const std::optional<Error>& err) {
    std::optional<std::string> failure;
    try {
      if (err) {
        failure = err->Text();
      } else {
        auto placed = handleDownloadPkg(env.logger, path, pkg, env.staticDir);
        // A placed archive leaves nothing in the download directory; one
        // that failed its check goes too, so a retry fetches it anew instead
        // of taking the same bytes again.
        if (auto removed = internal::download::RemoveDownload(path); !removed) {
          env.logger->Warnf("downloader id: {}, msg: {}", env.downloaderID, removed.error().Text());
        }
        if (!placed) {
          failure = placed.error().Text();
        } else {
          std::lock_guard lock(env.entries->mu);
          auto it = env.entries->packages.find(name);
          if (it != env.entries->packages.end()) it->second.PackageFilePath = *placed;
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown fault";
    }
    FinishPackage(env, name, total, completed, failure);
  };
  try {
    internal::download::Downloader().Download(pkg.DownloadPath, pkg.DownloadURL, progress, done);
  } catch (const std::exception& e) {
    FinishPackage(env, name, 0, 0, std::string(e.what()));
  }
}

// The values of one of a downloader's maps, copied under its lock.
template <class Value>
std::vector<Value> SnapshotOf(const std::shared_ptr<Entries>& entries, std::map<std::string, Value> Entries::*map) {
  std::vector<Value> out;
  std::lock_guard entriesLock(entries->mu);
  for (const auto& [_, v] : (*entries).*map) out.push_back(v);
  return out;
}

}  // namespace

// One pool of download tasks and the tasks that submit to it. A start of the
// downloader makes a new generation; a reset or a later start retires the
// old one, whose pool then refuses every submission.
struct PackageDownloader::Generation {
  explicit Generation(int workers) : pool(workers) {}
  ~Generation() {
    pool.Release();
    submitters.clear();  // joins them: a refused submission returns at once
  }

  // Submits `name`'s download; false (and logged) when the pool refuses.
  void Submit(const TaskEnv& env, const std::string& name) {
    active->fetch_add(1);
    auto counter = active;
    auto submitted = pool.Submit([env, name, counter] {
      DownloadTask(env, name);
      counter->fetch_sub(1);
    });
    if (!submitted) {
      active->fetch_sub(1);
      env.logger->Errorf("downloader id: {}, msg: {}", env.downloaderID,
                         fmt::format("submit download task error:{} pkg_name:{}", submitted.error().Text(), name));
    }
  }

  // Runs `work` on a task of its own, owned (and joined) by this generation;
  // a task that cannot start is logged.
  void Spawn(const TaskEnv& env, std::function<void()> work) {
    std::lock_guard lock(mu);
    std::erase_if(submitters, [](const kit::task::Task& t) { return t.Done(); });
    auto task =
        kit::task::Task::Start(kit::ctx::Background(), [work = std::move(work)](const kit::ctx::Context&) { work(); });
    if (!task) {
      env.logger->Errorf("downloader id: {}, msg: {}", env.downloaderID,
                         fmt::format("submit download task error:{}", task.error().Text()));
      return;
    }
    submitters.push_back(std::move(*task));
  }

  // Nothing running and nothing left to submit.
  bool Idle() {
    std::lock_guard lock(mu);
    return active->load() == 0 &&
           std::all_of(submitters.begin(), submitters.end(), [](const kit::task::Task& t) { return t.Done(); });
  }

  kit::task::Pool pool;  // declared first: destroyed (joined) after the submitters
  std::shared_ptr<std::atomic<int>> active = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;  // guards submitters
  std::vector<kit::task::Task> submitters;
};

// One downloader: started by Run, replaced by a reset.
struct PackageDownloader::State {
  std::string downloaderID;
  bool running = false;
  std::string staticDir;
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  std::shared_ptr<Generation> generation;  // the current pool; null when none

  TaskEnv envOf(const kit::ctx::Context& ctx, const slog::LoggerPtr& fallback) const {
    return TaskEnv{entries, downloaderID, staticDir, slog::context::LoggerOr(ctx, fallback)};
  }
};

namespace {

// Releases `gen`'s pool and keeps it among the retired until it is idle.
void Retire(std::vector<std::shared_ptr<PackageDownloader::Generation>>& retired,
            std::shared_ptr<PackageDownloader::Generation> gen) {
  gen->pool.Release();
  retired.push_back(std::move(gen));
}

}  // namespace

PackageDownloader::Idle::~Idle() = default;  // joins the pools

int32_t DownloadPercent(int64_t total, int64_t completed, bool failed) {
  if (total <= 0) return 0;
  auto percent = static_cast<int32_t>(completed * 100 / total);
  if (failed && percent != 0) --percent;
  return percent;
}

Result<void> CheckPathSegment(const std::string& what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(fmt::format("{} {:?} is not a single path segment", what, name));
  }
  return {};
}

PackageDownloader::PackageDownloader() : current_(std::make_shared<State>()) {}

PackageDownloader::~PackageDownloader() {
  Idle all;
  {
    std::lock_guard lock(mu_);
    if (current_->generation) Retire(retired_, std::move(current_->generation));
    all.pools_ = std::move(retired_);
  }
}

bool PackageDownloader::Reset(Idle& idle, bool unlessRunning) {
  std::lock_guard lock(mu_);
  if (unlessRunning && started_ && current_->running) return false;
  if (started_) resetLocked(idle);
  return true;
}

void PackageDownloader::resetLocked(Idle& idle) {
  if (current_->generation) Retire(retired_, std::move(current_->generation));
  current_ = std::make_shared<State>();
  started_ = false;
  std::erase_if(retired_, [&](std::shared_ptr<Generation>& g) {
    if (!g->Idle()) return false;
    idle.pools_.push_back(std::move(g));
    return true;
  });
}

Result<std::string> PackageDownloader::Run(const kit::ctx::Context& ctx, std::string staticDir,
                                           std::vector<ComponentPackage> pkgs, int maxTasks, slog::LoggerPtr fallback,
                                           const std::function<Result<void>()>& clear) {
  std::shared_ptr<State> d;
  {
    std::lock_guard lock(mu_);
    d = current_;
    if (d->running) return Fail(kErrOtherDownloader);
    if (intakeRunning_) return Fail(kErrIntakeRunning);
    for (const ComponentPackage& pkg : pkgs) {
      if (auto ok = CheckPathSegment("package name", pkg.Name); !ok) return std::unexpected(ok.error());
      if (auto ok = CheckPathSegment("package group", pkg.GroupName); !ok) return std::unexpected(ok.error());
      if (auto ok = CheckDepsValue("package name", pkg.Name); !ok) return std::unexpected(ok.error());
      if (auto ok = CheckDepsValue("package version", pkg.Version); !ok) return std::unexpected(ok.error());
    }
    d->running = true;
    d->downloaderID = fmt::format("d{}", internal::id::ID());
    d->staticDir = std::move(staticDir);
    {
      std::lock_guard entriesLock(d->entries->mu);
      for (ComponentPackage& pkg : pkgs) {
        d->entries->progresses[pkg.Name] = DownloadProgress{pkg.Name, pkg.Version, kDownloadPending, 0, 0, {}};
        d->entries->packages[pkg.Name] = std::move(pkg);
      }
    }
    started_ = true;
  }

  if (auto cleared = clear(); !cleared) {
    // A downloader that cannot start is reset so that polls do not wait on
    // it forever and a new downloader (or run) can start.
    Idle idle;
    std::lock_guard lock(mu_);
    if (current_ == d) resetLocked(idle);
    return std::unexpected(cleared.error());
  }

  std::lock_guard lock(mu_);
  if (current_ != d || !d->running) return d->downloaderID;  // reset meanwhile: nothing to start
  if (d->generation) Retire(retired_, std::move(d->generation));
  d->generation = std::make_shared<Generation>(maxTasks);
  TaskEnv env = d->envOf(ctx, fallback);
  std::vector<std::string> names;
  {
    std::lock_guard entriesLock(d->entries->mu);
    for (const auto& [name, _] : d->entries->packages) names.push_back(name);
  }
  Generation* gen = d->generation.get();
  gen->Spawn(env, [gen, env, names = std::move(names)] {
    for (const std::string& name : names) gen->Submit(env, name);
  });
  return d->downloaderID;
}

Result<void> PackageDownloader::Complete(const std::string& downloaderID) {
  std::lock_guard lock(mu_);
  const std::shared_ptr<State>& d = current_;
  if (downloaderID != d->downloaderID) return Fail(kErrOtherDownloader);
  if (d->running) {
    std::map<std::string, ComponentPackage> packages;
    {
      std::lock_guard entriesLock(d->entries->mu);
      packages = d->entries->packages;
    }
    if (auto written = WriteDepsFiles(d->staticDir, packages); !written) return written;
  }
  d->running = false;
  return {};
}

// The entries are taken from the current downloader first, so a reset that
// swaps the downloader meanwhile is never read half way.
std::shared_ptr<PackageDownloader::Entries> PackageDownloader::currentEntries() const {
  std::lock_guard lock(mu_);
  return current_->entries;
}

std::vector<DownloadProgress> PackageDownloader::Progress() const {
  return SnapshotOf(currentEntries(), &Entries::progresses);
}

std::vector<ComponentPackage> PackageDownloader::Packages() const {
  return SnapshotOf(currentEntries(), &Entries::packages);
}

void PackageDownloader::Retry(const kit::ctx::Context& ctx, std::vector<std::string> names, slog::LoggerPtr fallback) {
  std::lock_guard lock(mu_);
  const std::shared_ptr<State>& d = current_;
  if (!d->generation) return;
  Generation* gen = d->generation.get();
  TaskEnv env = d->envOf(ctx, fallback);
  gen->Spawn(env, [gen, env, names = std::move(names)] {
    for (const std::string& name : names) {
      {
        std::lock_guard entriesLock(env.entries->mu);
        auto it = env.entries->progresses.find(name);
        if (it == env.entries->progresses.end() || it->second.Status != kDownloadFailed) continue;
        DownloadProgress& p = it->second;
        p.Status = kDownloadPending;
        p.Percent = 0;
        p.FileSize = 0;
        p.Err.reset();
      }
      gen->Submit(env, name);
    }
  });
}

Result<void> PackageDownloader::BeginIntake() {
  std::lock_guard lock(mu_);
  if (started_ && current_->running) return Fail(kErrOtherDownloader);
  intakeRunning_ = true;
  return {};
}

void PackageDownloader::EndIntake() {
  std::lock_guard lock(mu_);
  intakeRunning_ = false;
}

PackageDownloader::Info PackageDownloader::Current() const {
  std::lock_guard lock(mu_);
  if (!started_) return {};
  return Info{true, current_->downloaderID, current_->running};
}

}  // namespace internal::creator
