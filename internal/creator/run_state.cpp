#include "internal/creator/run_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/creator/package_files.h"
#include "internal/download/download.h"
#include "internal/id/id.h"
#include "kit/task/pool.h"
#include "slog/context/context.h"

namespace internal::creator {

using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

constexpr char kErrBadAction[] = "action should be install or upgrade";
constexpr char kErrOtherCreator[] = "other creator is running";
constexpr char kErrOtherDownloader[] = "other downloader is running";
constexpr char kErrOtherRunner[] = "other runner is running";
constexpr char kErrIntakeRunning[] = "an offline package is being taken in";
constexpr char kRunnerID[] = "0";

// The logger a request handed over in its context; the fallback when the
// context carries none.
slog::LoggerPtr LoggerOf(const kit::ctx::Context& ctx, const slog::LoggerPtr& fallback) {
  try {
    return slog::context::MustGetLogger(ctx);
  } catch (const slog::PanicError&) {
    return fallback ? fallback : slog::NewNop();
  }
}

// The packages and progress entries of one downloader, shared with its
// download tasks (which outlive a release and then write into a retired set).
struct Entries {
  mutable std::mutex mu;  // guards the two maps
  std::map<std::string, ComponentPackage> packages;
  std::map<std::string, DownloadProgress> progresses;
};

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
  auto done = [&](const std::string& path, int64_t total, int64_t completed,
                  const std::optional<Error>& err) {
    std::optional<std::string> failure;
    try {
      if (err) {
        failure = err->Text();
      } else {
        auto placed = handleDownloadPkg(env.logger, path, pkg, env.staticDir);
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

}  // namespace

// One pool of download tasks and the tasks that submit to it. A start of the
// downloader makes a new generation; a release or a later start retires the
// old one, whose pool then refuses every submission.
struct Generation {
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

  // Runs `work` on a task of its own, owned (and joined) by this generation.
  void Spawn(std::function<void()> work) {
    std::lock_guard lock(mu);
    std::erase_if(submitters, [](const Submitter& s) { return s.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    submitters.push_back(Submitter{done, std::jthread([work = std::move(work), done] {
                                     work();
                                     done->store(true);
                                   })});
  }

  // Nothing running and nothing left to submit.
  bool Idle() {
    std::lock_guard lock(mu);
    return active->load() == 0 &&
           std::all_of(submitters.begin(), submitters.end(), [](const Submitter& s) { return s.done->load(); });
  }

  struct Submitter {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  kit::task::Pool pool;  // declared first: destroyed (joined) after the submitters
  std::shared_ptr<std::atomic<int>> active = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;  // guards submitters
  std::vector<Submitter> submitters;
};

struct RunState::downloader {
  std::string downloaderID;
  bool running = false;
  std::string staticDir;
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  std::shared_ptr<Generation> generation;  // the current pool; null when none
};

struct RunState::runner {
  std::string runnerID = kRunnerID;
  int32_t status = 0;     // 1 once its deployment was started
  bool starting = false;  // a start is under way
};

struct RunState::impl {
  explicit impl(deliver::DeployControl& dc) : deployControl(dc) {}

  // The current downloader's entries (a takeover may swap the downloader).
  std::shared_ptr<Entries> CurrentEntries() const {
    std::lock_guard lock(mu);
    return dl->entries;
  }

  deliver::DeployControl& deployControl;

  mutable std::mutex mu;  // guards every field below
  std::string creatorID;
  std::string action;
  bool running = false;
  std::string lastCreatorID;  // a new run never reuses the identifier of the one before
  enum class CustomerReport { kNone, kInFlight, kMade };
  CustomerReport customerReport = CustomerReport::kNone;  // of the current run
  bool hasDownloader = false;  // the record's `d` is set
  bool intakeRunning = false;  // an offline intake is replacing the package groups
  std::shared_ptr<downloader> dl = std::make_shared<downloader>();
  std::shared_ptr<runner> r;
  std::shared_ptr<::creator::infoprovider::IInfoProvider> infoProvider;
  slog::LoggerPtr logger;
  std::string staticDir;
  std::vector<std::shared_ptr<Generation>> retired;  // released pools not yet joined

  // Retires the downloader's pool and starts a fresh downloader. Called with
  // mu held; the pools to destroy are handed back so that the caller joins
  // them after unlocking.
  std::vector<std::shared_ptr<Generation>> resetDownloader() {
    if (dl->generation) retire(std::move(dl->generation));
    dl = std::make_shared<downloader>();
    hasDownloader = false;
    return pruneRetired();
  }

  void retire(std::shared_ptr<Generation> gen) {
    gen->pool.Release();
    retired.push_back(std::move(gen));
  }

  std::vector<std::shared_ptr<Generation>> pruneRetired() {
    std::vector<std::shared_ptr<Generation>> idle;
    std::erase_if(retired, [&](std::shared_ptr<Generation>& g) {
      if (!g->Idle()) return false;
      idle.push_back(std::move(g));
      return true;
    });
    return idle;
  }

  // Release of the run record, with mu held.
  std::vector<std::shared_ptr<Generation>> release() {
    creatorID.clear();
    customerReport = CustomerReport::kNone;
    action.clear();
    running = false;
    std::vector<std::shared_ptr<Generation>> idle;
    if (hasDownloader) idle = resetDownloader();
    if (r) {
      r->runnerID.clear();
      deployControl.Rest();
      r.reset();
    }
    return idle;
  }

  TaskEnv envOf(const downloader& d, const kit::ctx::Context& ctx) const {
    return TaskEnv{d.entries, d.downloaderID, d.staticDir, LoggerOf(ctx, logger)};
  }
};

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

RunState::RunState(deliver::DeployControl& deployControl) : impl_(std::make_unique<impl>(deployControl)) {}

RunState::~RunState() {
  std::vector<std::shared_ptr<Generation>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->dl->generation) impl_->retire(std::move(impl_->dl->generation));
    all = std::move(impl_->retired);
  }
  all.clear();  // joins every pool and submitter
}

Result<std::string> RunState::RunCreator(const std::string& action,
                                         std::shared_ptr<::creator::infoprovider::IInfoProvider> provider,
                                         slog::LoggerPtr logger, std::string staticDir) {
  if (action != kActionInstall && action != kActionUpgrade) return Fail(kErrBadAction);
  std::vector<std::shared_ptr<Generation>> idle;
  std::lock_guard lock(impl_->mu);
  if (impl_->running) {
    if (impl_->hasDownloader && impl_->dl->running) return Fail(kErrOtherCreator);
    idle = impl_->release();
  }
  impl_->running = true;
  std::string id;
  do {
    id = fmt::format("{}{}", action == kActionInstall ? "s" : "u", internal::id::ID());
  } while (id == impl_->lastCreatorID);
  impl_->creatorID = id;
  impl_->lastCreatorID = id;
  impl_->customerReport = impl::CustomerReport::kNone;
  impl_->action = action;
  impl_->infoProvider = std::move(provider);
  impl_->logger = std::move(logger);
  impl_->staticDir = std::move(staticDir);
  return id;
}

Result<void> RunState::CompleteCreator(const std::string& creatorID) {
  std::vector<std::shared_ptr<Generation>> idle;
  std::lock_guard lock(impl_->mu);
  if (creatorID != impl_->creatorID) return Fail(kErrOtherCreator);
  idle = impl_->release();
  return {};
}

Result<std::string> RunState::RunDownloader(const kit::ctx::Context& ctx, std::string staticDir,
                                            std::vector<ComponentPackage> pkgs, int maxTasks) {
  std::shared_ptr<downloader> d;
  {
    std::lock_guard lock(impl_->mu);
    d = impl_->dl;
    if (d->running) return Fail(kErrOtherDownloader);
    if (impl_->intakeRunning) return Fail(kErrIntakeRunning);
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
    impl_->hasDownloader = true;
  }

  if (auto cleared = ClearStaticDir(); !cleared) {
    // A downloader that cannot start is reset so that polls do not wait on
    // it forever and a new downloader (or run) can start.
    std::vector<std::shared_ptr<Generation>> idle;
    std::lock_guard lock(impl_->mu);
    if (impl_->dl == d) idle = impl_->resetDownloader();
    return std::unexpected(cleared.error());
  }

  std::lock_guard lock(impl_->mu);
  if (impl_->dl != d || !d->running) return d->downloaderID;  // released meanwhile: nothing to start
  if (d->generation) impl_->retire(std::move(d->generation));
  d->generation = std::make_shared<Generation>(maxTasks);
  TaskEnv env = impl_->envOf(*d, ctx);
  std::vector<std::string> names;
  {
    std::lock_guard entriesLock(d->entries->mu);
    for (const auto& [name, _] : d->entries->packages) names.push_back(name);
  }
  Generation* gen = d->generation.get();
  gen->Spawn([gen, env, names = std::move(names)] {
    for (const std::string& name : names) gen->Submit(env, name);
  });
  return d->downloaderID;
}

Result<void> RunState::CompleteDownloader(const std::string& downloaderID) {
  std::lock_guard lock(impl_->mu);
  const std::shared_ptr<downloader>& d = impl_->dl;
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

// The values of one of the current downloader's maps, copied under its lock.
// The entries are taken from the run record first, so a takeover that swaps
// the downloader meanwhile is never read half way.
template <class Value>
std::vector<Value> SnapshotOf(const std::shared_ptr<Entries>& entries,
                              std::map<std::string, Value> Entries::*map) {
  std::vector<Value> out;
  std::lock_guard entriesLock(entries->mu);
  for (const auto& [_, v] : (*entries).*map) out.push_back(v);
  return out;
}

std::vector<DownloadProgress> RunState::GetDownloadProgress() const {
  return SnapshotOf(impl_->CurrentEntries(), &Entries::progresses);
}

void RunState::RetryDownload(const kit::ctx::Context& ctx, std::vector<std::string> names) {
  std::lock_guard lock(impl_->mu);
  const std::shared_ptr<downloader>& d = impl_->dl;
  if (!d->generation) return;
  Generation* gen = d->generation.get();
  TaskEnv env = impl_->envOf(*d, ctx);
  gen->Spawn([gen, env, names = std::move(names)] {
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

Result<std::string> RunState::RunRunner(const kit::ctx::Context& ctx, deliver::deploy::worker::Worker& worker) {
  if (auto ready = worker.HasReady(); !ready) return std::unexpected(ready.error());
  auto r = std::make_shared<runner>();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->r && (impl_->r->status == 1 || impl_->r->starting)) return Fail(kErrOtherRunner);
    r->starting = true;
    impl_->r = r;
  }
  auto started = impl_->deployControl.Run(ctx);
  std::lock_guard lock(impl_->mu);
  r->starting = false;
  if (!started) return std::unexpected(started.error());
  r->status = 1;
  return std::string(kRunnerID);
}

Result<void> RunState::RetryRunner(const kit::ctx::Context& ctx) { return impl_->deployControl.Run(ctx); }

Result<void> RunState::ClearStaticDir() {
  std::string dir;
  slog::LoggerPtr logger;
  {
    std::lock_guard lock(impl_->mu);
    dir = impl_->staticDir;
    logger = impl_->logger ? impl_->logger : slog::NewNop();
  }
  return ClearPackageGroups(dir, *logger);
}

Result<void> RunState::BeginOfflineIntake() {
  std::lock_guard lock(impl_->mu);
  if (impl_->hasDownloader && impl_->dl->running) return Fail(kErrOtherDownloader);
  impl_->intakeRunning = true;
  return {};
}

void RunState::EndOfflineIntake() {
  std::lock_guard lock(impl_->mu);
  impl_->intakeRunning = false;
}

RunInfo RunState::Info() const {
  std::lock_guard lock(impl_->mu);
  RunInfo info;
  info.creatorID = impl_->creatorID;
  info.action = impl_->action;
  info.running = impl_->running;
  if (impl_->hasDownloader) {
    info.downloaderID = impl_->dl->downloaderID;
    info.downloaderRunning = impl_->dl->running;
  }
  if (impl_->r) info.runnerID = impl_->r->runnerID;
  info.infoProvider = impl_->infoProvider;
  info.staticDir = impl_->staticDir;
  return info;
}

bool RunState::ClaimCustomerReport(const std::string& creatorID) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->running || creatorID != impl_->creatorID || impl_->customerReport != impl::CustomerReport::kNone) {
    return false;
  }
  impl_->customerReport = impl::CustomerReport::kInFlight;
  return true;
}

void RunState::FinishCustomerReport(const std::string& creatorID, bool made) {
  std::lock_guard lock(impl_->mu);
  // A report that outlived its run says nothing about the current one.
  if (creatorID != impl_->creatorID || impl_->customerReport != impl::CustomerReport::kInFlight) return;
  impl_->customerReport = made ? impl::CustomerReport::kMade : impl::CustomerReport::kNone;
}

deliver::DeployControl& RunState::DeployControl() const { return impl_->deployControl; }

std::vector<ComponentPackage> RunState::ComponentPackages() const {
  return SnapshotOf(impl_->CurrentEntries(), &Entries::packages);
}

std::shared_ptr<RunState> DefaultRunState() {
  static const std::shared_ptr<RunState> state = std::make_shared<RunState>(deliver::DefaultDeployControl());
  return state;
}

}  // namespace internal::creator
