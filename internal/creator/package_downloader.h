#pragma once
// The package downloader of a run: its identifier, its packages with their
// progress entries, and the task pools that download them.
//
// A downloader fetches each package into its download path, takes the
// package's description NAME/main/package.conf.yaml out of the archive,
// places both under staticDir/GROUP/NAME and, on completion, writes each
// group's deps.yaml.
//
// Thread safety: every method may be called from any task at any time. The
// record of the current downloader is guarded by one mutex, held only for
// short bookkeeping and the completion's deps.yaml writes (never across a
// download or a directory removal). The downloads run on a bounded task pool
// owned by the downloader; a reset replaces the downloader, so tasks still
// running write into the retired one and a retired pool is never submitted
// to. Retired pools are joined once idle, at the latest when the
// PackageDownloader is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/creator/run_values.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::creator {

// The downloader's refusals.
inline constexpr char kErrOtherDownloader[] = "other downloader is running";
inline constexpr char kErrDownloaderNotRunning[] = "downloader is not running";
inline constexpr char kErrIntakeRunning[] = "an offline package is being taken in";

// One package to download.
struct ComponentPackage {
  std::string Name;
  std::string Version;
  std::string DownloadURL;
  std::string DownloadPath;     // local file of the download
  std::string GroupName;        // directory under the static directory
  std::string PackageFilePath;  // where the archive was placed; empty until then
};

// One package's download state.
struct DownloadProgress {
  std::string Name;
  std::string Version;
  int32_t Status = kDownloadPending;
  int32_t Percent = 0;
  int64_t FileSize = 0;  // the transfer's total as last reported
  std::optional<kit::gerr::Error> Err;
};

// Percent shown for a download: completed*100/total truncated, 0 for an
// unknown total; a failed download is lowered by one so it never shows 100.
int32_t DownloadPercent(int64_t total, int64_t completed, bool failed);

// A name from the repository used as one path segment: not empty, no "/",
// no NUL, not "." or "..".
kit::gerr::Result<void> CheckPathSegment(const std::string& what, const std::string& name);

class PackageDownloader {
 public:
  // What a reader sees of the current downloader.
  struct Info {
    bool started = false;  // started and not reset since
    std::string id;        // empty unless started
    bool running = false;
  };

  // Pools no longer in use that the caller destroys (and so joins) once it
  // holds no lock.
  class Idle;
  // Opaque parts, defined in the source file.
  struct Generation;
  struct Entries;
  struct State;

  PackageDownloader();
  ~PackageDownloader();  // joins every pool and the tasks that submit to them
  PackageDownloader(const PackageDownloader&) = delete;
  PackageDownloader& operator=(const PackageDownloader&) = delete;

  // Starts downloading `pkgs` in the background with at most `maxTasks`
  // (at least 1) downloads at once, after `clear` (called with no lock held)
  // has emptied the package groups. Refused while a downloader runs or an
  // offline intake is under way, and for names that cannot be written. The
  // tasks log to the logger of `ctx`, else to `fallback`.
  kit::gerr::Result<std::string> Run(const kit::ctx::Context& ctx, std::string staticDir,
                                     std::vector<ComponentPackage> pkgs, int maxTasks, slog::LoggerPtr fallback,
                                     const std::function<kit::gerr::Result<void>()>& clear);
  // Writes the groups' deps.yaml once and stops the downloader.
  kit::gerr::Result<void> Complete(const std::string& downloaderID);
  // The entries in ascending byte order of name.
  std::vector<DownloadProgress> Progress() const;
  // The packages of the current downloader.
  std::vector<ComponentPackage> Packages() const;
  // Puts the failed packages among `names` back into the pool (background).
  void Retry(const kit::ctx::Context& ctx, std::vector<std::string> names, slog::LoggerPtr fallback);

  // An offline intake replaces the package groups that a downloader fills,
  // so the two never overlap: BeginIntake refuses while the downloader runs
  // ("other downloader is running"), and until EndIntake a downloader does
  // not start ("an offline package is being taken in").
  kit::gerr::Result<void> BeginIntake();
  void EndIntake();

  Info Current() const;

  // Replaces the downloader by a fresh one, retiring its pool; with
  // `unlessRunning`, only when it does not run (false then, nothing reset).
  bool Reset(Idle& idle, bool unlessRunning = false);

 private:
  std::shared_ptr<Entries> currentEntries() const;
  void resetLocked(Idle& idle);

  mutable std::mutex mu_;  // guards every field below
  bool started_ = false;   // the current downloader was started
  bool intakeRunning_ = false;
  std::shared_ptr<State> current_;
  std::vector<std::shared_ptr<Generation>> retired_;  // released pools not yet joined
};

class PackageDownloader::Idle {
 public:
  Idle() = default;
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  ~Idle();

 private:
  friend class PackageDownloader;
  std::vector<std::shared_ptr<Generation>> pools_;
};

}  // namespace internal::creator
