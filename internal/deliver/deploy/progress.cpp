/*
 * Keeps one deployment run's progress record behind a mutex and renders it as user text.
 * ProgressControl owns the record. InitPackagesProgress builds per-host, per-package entries,
 * SetAction moves the whole run to another phase and resets the entries, UpdateHostDeliverProgress
 * merges host reports through Merge, and GetProgress hands out copies. The HostDeliverProgress
 * counters and DeliverProgress::ToMsg work on such copies without the lock, deriving each host's
 * status from its entries. Times come from the injected clock.
 */
#include "internal/deliver/deploy/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/apierrors/apierrors.h"

namespace internal::deliver::deploy {

namespace {

// Number of the host's entries whose Status equals status.
int CountStatus(const HostDeliverProgress& host, int status) {
  return static_cast<int>(
      std::ranges::count_if(host.PackageProgresses, [&](const auto& kv) { return kv.second.Status == status; }));
}

// Header line for an action; an empty or unknown action gives an empty line, which ToMsg may
// replace for a failed run.
std::string_view ActionLine(std::string_view action) {
  if (action == kActionFinish) return "部署完成";
  if (action == kActionUpdateStartPostScript) return "正在执行升级割接脚本";
  if (action == kActionInstallStartPostScript) return "正在执行安装初始化数据脚本";
  if (action == kActionDeliver) return "正在传输安装包";
  if (action == kActionDeploy) return "正在部署";
  return "";
}

// The same five actions ActionLine names; SetAction rejects anything else before changing state.
bool IsKnownAction(std::string_view action) {
  return action == kActionDeliver || action == kActionDeploy || action == kActionInstallStartPostScript ||
         action == kActionUpdateStartPostScript || action == kActionFinish;
}

// Separator only between parts: {"a","b"} with "\n" gives "a\nb", and an empty vector gives "".
std::string JoinLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// One line per failed entry, in package-name order, joined by newline plus a space. Two failures
// give "<host> - …：\n<first>\n <second>", with later lines indented under the host header.
std::string FailureBlock(const HostDeliverProgress& host) {
  std::vector<std::string> lines;
  for (const auto& [name, entry] : host.PackageProgresses) {
    if (entry.Status == kStatusFailed) lines.push_back(fmt::format("{}部署失败，错误详情：{}", entry.Name, entry.Msg));
  }
  return fmt::format("{} - 部署失败：\n{}", host.Host, JoinLines(lines, "\n "));
}

class ProgressControl final : public IProgress {
 public:
  ProgressControl(slog::LoggerPtr logger, Clock now) : logger_(std::move(logger)), now_(std::move(now)) {}

  kit::gerr::Result<DeliverProgress> GetProgress() override {
    std::lock_guard lock(progressMutex_);
    return deliverProgress_;
  }

  // A package on several IPs gets an entry under each host. Null packages are skipped, and all
  // entries share one start time. The hosts map is replaced whole, while Action and Status stay as
  // they were.
  kit::gerr::Result<void> InitPackagesProgress(const worker::Packages& pkgs) override {
    std::lock_guard lock(progressMutex_);
    const int64_t now = now_();
    std::map<std::string, HostDeliverProgress> hosts;
    for (const auto& pkg : pkgs) {
      if (!pkg) continue;
      for (const auto& ip : pkg->IpList) {
        HostDeliverProgress& host = hosts[ip];
        host.Host = ip;
        host.PackageProgresses[pkg->Name] = PackageProgress{
            .Status = kStatusPending,
            .Msg = "pending...",
            .StartTime = now,
            .EndTime = 0,
            .Name = pkg->Name,
            .Version = pkg->Version,
            .InstallPath = pkg->InstallPath,
            .Group = pkg->Group,
            .Action = std::string(kActionDeliver),
        };
      }
    }
    deliverProgress_.HostsProgress = std::move(hosts);
    return {};
  }

  kit::gerr::Result<void> SetAction(std::string_view action) override {
    std::lock_guard lock(progressMutex_);
    if (!IsKnownAction(action)) {
      return kit::gerr::Fail(apierrors::NewErrorInternal(fmt::format("should not be here, action={}", action)));
    }
    logger_->Infof("set action: {}", action);
    deliverProgress_.Action = std::string(action);
    // At finish the run is done unless some host's derived status is failed.
    if (action == kActionFinish) {
      deliverProgress_.Status = kStatusDone;
      for (const auto& [ip, host] : deliverProgress_.HostsProgress) {
        if (host.GetStatus() == kStatusFailed) deliverProgress_.Status = kStatusFailed;
      }
    }
    // A run that ends failed keeps the failures that say why.
    const bool keepFailures = action == kActionFinish && deliverProgress_.Status == kStatusFailed;
    // Outside a failed finish every entry returns to pending. A host with entries then reads as
    // running (no failures, done count 0 ≠ total) until reports arrive.
    for (auto& [ip, host] : deliverProgress_.HostsProgress) {
      for (auto& [name, entry] : host.PackageProgresses) {
        if (!(keepFailures && entry.Status == kStatusFailed)) entry.Status = kStatusPending;
      }
    }
    return {};
  }

  // Leaves Action and every entry as they were; ToMsg shows the reason under the header.
  void SetDeliverStatusFailed(std::string reason) override {
    std::lock_guard lock(progressMutex_);
    deliverProgress_.Status = kStatusFailed;
    deliverProgress_.Reason = std::move(reason);
  }

  kit::gerr::Result<void> UpdateHostDeliverProgress(std::string_view host,
                                                    const std::vector<PackageProgress>& items) override {
    std::lock_guard lock(progressMutex_);
    // An unknown host fails the call before any change. An unknown package only skips that item,
    // so the other items still apply.
    auto it = deliverProgress_.HostsProgress.find(std::string(host));
    if (it == deliverProgress_.HostsProgress.end()) {
      std::string text = fmt::format("updateHostDeliverProgress error: `{}` not found", host);
      logger_->Error(text);
      return kit::gerr::Fail(std::move(text));
    }
    auto& entries = it->second.PackageProgresses;
    for (const auto& item : items) {
      auto entry = entries.find(item.Name);
      if (entry == entries.end()) {
        logger_->Errorf("updateHostDeliverProgress error: pkg:`{}` not found in host:`{}`\n", item.Name, host);
        continue;
      }
      Merge(entry->second, item);
      const PackageProgress& e = entry->second;
      logger_->Infof("host:{}, pkg progress update pkg:{}({}), action:{}, status:{},  msg:{}\n", host, e.Name,
                     e.Version, e.Action, e.Status, e.Msg);
    }
    return {};
  }

 private:
  // A new non-empty action restarts the entry's timing. A failed item without its own EndTime is
  // stamped now, and explicit item times override. Status always comes from the item, so an entry
  // failed under "deploy" becomes done when a report under "deliver" says so.
  void Merge(PackageProgress& stored, const PackageProgress& item) const {
    // A failure is final under its action.
    if (item.Action == stored.Action && stored.Status == kStatusFailed) return;
    if (!item.Action.empty() && item.Action != stored.Action) {
      stored.Action = item.Action;
      stored.StartTime = now_();
      stored.EndTime = 0;
    }
    if (item.Status == kStatusFailed && item.EndTime == 0) stored.EndTime = now_();
    if (item.StartTime != 0) stored.StartTime = item.StartTime;
    if (item.EndTime != 0) stored.EndTime = item.EndTime;
    // Captured before the overwrite, so a second message-less failure keeps the first failure's
    // message.
    const bool wasFailed = stored.Status == kStatusFailed;
    stored.Status = item.Status;
    if (!item.Msg.empty()) {
      stored.Msg = item.Msg;
    } else if (item.Status == kStatusFailed && !wasFailed) {
      // The stored message belongs to an earlier state ("deliver
      // success...", say): it must not read as the reason.
      stored.Msg = std::string(kFailedWithoutMessage);
    }
  }

  const slog::LoggerPtr logger_;
  const Clock now_;
  std::mutex progressMutex_;  // guards deliverProgress_
  DeliverProgress deliverProgress_;
};

}  // namespace

int HostDeliverProgress::GetTotalPkgs() const { return static_cast<int>(PackageProgresses.size()); }
int HostDeliverProgress::GetDonePkgs() const { return CountStatus(*this, kStatusDone); }
int HostDeliverProgress::GetFailedPkgs() const { return CountStatus(*this, kStatusFailed); }

// A failure outranks completion, and a host with no entries counts as done (0 of 0).
int HostDeliverProgress::GetStatus() const {
  if (GetFailedPkgs() > 0) return kStatusFailed;
  if (GetDonePkgs() == GetTotalPkgs()) return kStatusDone;
  return kStatusRunning;
}

std::string DeliverProgress::ToMsg() const {
  const bool failed = Status == kStatusFailed;
  std::string_view header = ActionLine(Action);
  // A failure in the middle of a phase keeps that phase's line; only a failure with no action or
  // at finish swaps in the failed line.
  if (failed && (Action.empty() || Action == kActionFinish)) header = kRunFailedLine;
  std::vector<std::string> parts;
  if (failed && !Reason.empty()) parts.push_back(Reason);
  for (const auto& [ip, host] : HostsProgress) {
    if (host.GetStatus() == kStatusFailed) {
      parts.push_back(FailureBlock(host));
    } else if (Action != kActionFinish) {
      const int total = host.GetTotalPkgs();
      const int percent = total == 0 ? 0 : host.GetDonePkgs() * 100 / total;
      parts.push_back(fmt::format("{} - {}%", host.Host, percent));
    }
  }
  return fmt::format("{}\n{}", header, JoinLines(parts, "\n"));
}

std::shared_ptr<IProgress> NewProgress(slog::LoggerPtr logger, Clock now) {
  return std::make_shared<ProgressControl>(std::move(logger), std::move(now));
}

}  // namespace internal::deliver::deploy
