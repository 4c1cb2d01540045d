#pragma once
// The progress record of one deployment run: the phase it is in (its action),
// its overall status, and per host and package a status with a message and
// times.
//
// The engine's phases, the delivery tasks and the hosts' reports write it; the
// service reads it. Every operation of the record returned by NewProgress holds
// one mutex for its whole length and may be called from any thread. Readers get
// a copy (GetProgress) and work on it without the lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deliver/deploy/clock.h"
#include "internal/deliver/deploy/worker/package.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::deliver::deploy {

// Status codes, shared with the download progress.
inline constexpr int kStatusDone = 0;
inline constexpr int kStatusRunning = 1;
inline constexpr int kStatusFailed = 2;
inline constexpr int kStatusPending = 3;

// The actions a run goes through.
inline constexpr std::string_view kActionDeliver = "deliver";
inline constexpr std::string_view kActionDeploy = "deploy";
inline constexpr std::string_view kActionInstallStartPostScript = "installStartPostScript";
inline constexpr std::string_view kActionUpdateStartPostScript = "updateStartPostScript";
inline constexpr std::string_view kActionFinish = "finish";

// The action line of a run that failed before its first action or at its end.
inline constexpr std::string_view kRunFailedLine = "部署失败";
// A failed run's Reason when the failure is the deployment's own: this,
// then why.
inline constexpr std::string_view kRunFailedReason = "部署失败，错误详情：";
// The message of an entry that a report failed without saying why.
inline constexpr std::string_view kFailedWithoutMessage = "failed without a message";

// One package on one host. Times are Unix seconds (0: none); they are kept in
// 64 bits so that they survive 2038.
struct PackageProgress {
  int Status = 0;
  std::string Msg;
  int64_t StartTime = 0;  // when the entry's current action began
  int64_t EndTime = 0;    // the failure, or a time a report gave
  std::string Name;       // package name (python_linux, console-private)
  std::string Version;
  std::string InstallPath;
  std::string Group;
  std::string Action;  // the action under which the entry was last updated with an action
};

struct HostDeliverProgress {
  std::string Host;
  std::map<std::string, PackageProgress> PackageProgresses;  // by package name

  int GetTotalPkgs() const;
  int GetDonePkgs() const;
  int GetFailedPkgs() const;
  // 2 if any entry failed; else 0 if every entry is done; else 1.
  int GetStatus() const;
};

struct DeliverProgress {
  std::string Action;
  int Status = kStatusRunning;
  std::map<std::string, HostDeliverProgress> HostsProgress;  // by host IP
  // Why the run failed, as one line of its text, when no host's entry says
  // it (a failed preparation, a group that can never finish, a host failure
  // that has no entry of its own); empty otherwise.
  std::string Reason;

  // The progress text shown to the user: the action line, then one part per
  // host (a failure block, or the share of done packages). A failed run
  // shows its reason below the action line, and its action line never says
  // it is done: "部署失败" stands in for "部署完成" and for a run that failed
  // before its first action.
  std::string ToMsg() const;
};

class IProgress {
 public:
  virtual ~IProgress() = default;
  // A copy of the whole record.
  virtual kit::gerr::Result<DeliverProgress> GetProgress() = 0;
  // Replaces every host's entries with one pending "deliver" entry per package
  // and host. Always succeeds.
  virtual kit::gerr::Result<void> InitPackagesProgress(const worker::Packages& pkgs) = 0;
  // Moves the run to another action; every entry becomes pending again,
  // except that a "finish" that ends the run failed (a host failed: overall
  // status 2, else 0) leaves the failed entries failed, so that the text says
  // why. An action outside the five is an internal error and changes nothing.
  virtual kit::gerr::Result<void> SetAction(std::string_view action) = 0;
  // Ends the run as failed; `reason` (may be empty) becomes its Reason.
  virtual void SetDeliverStatusFailed(std::string reason) = 0;
  void SetDeliverStatusFailed() { SetDeliverStatusFailed(std::string()); }
  // Merges the items into the host's entries (matched by Name); items naming a
  // package the host does not have are logged and skipped. An unknown host is
  // an error. An item that fails an entry without a message of its own never
  // leaves the entry's earlier message (a success's) as its reason.
  virtual kit::gerr::Result<void> UpdateHostDeliverProgress(std::string_view host,
                                                            const std::vector<PackageProgress>& items) = 0;
};

// A new record: no action, status 1, no hosts.
std::shared_ptr<IProgress> NewProgress(slog::LoggerPtr logger, Clock now = UnixNow);

}  // namespace internal::deliver::deploy
