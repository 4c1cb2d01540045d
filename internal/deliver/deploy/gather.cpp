/*
 * GatherControl keeps the last reported package inventory and login record. A gather clears both,
 * has the worker trigger collection, and keeps whatever the hosts post through SetClientPackages
 * and SetVantrelInfo in the meantime. gatherPkgMutex_ serialises gathers and the reuse window,
 * while packagesMutex_ alone guards the stored data, so reports can land while a gather waits.
 * Readers get deep copies of the inventory or a pointer to a login record that is never edited in
 * place.
 */
#include "internal/deliver/deploy/gather.h"

#include <mutex>

namespace internal::deliver::deploy {

namespace {

using ::creator::vantrel_info::VantrelInfo;

// A gather completed at second 100 is reused by calls up to second 110 and is redone at second
// 111.
constexpr int64_t kReuseSeconds = 10;

class GatherControl final : public Gather {
 public:
  GatherControl(std::shared_ptr<worker::Worker> wrk, slog::LoggerPtr logger, std::shared_ptr<storage::IStorage> storage,
                Clock now)
      : wrk_(std::move(wrk)), logger_(std::move(logger)), storage_(std::move(storage)), now_(std::move(now)) {}

  kit::gerr::Result<ClientsPackages> GatherPkg(const kit::ctx::Context& ctx) override {
    if (ctx.StopRequested()) return kit::gerr::Fail(std::string(kGatherStoppedText));
    // Connects the worker first, outside the gather lock, and only when it is not ready yet.
    if (!wrk_->HasReady()) {
      if (auto ready = wrk_->Ready(); !ready) return std::unexpected(ready.error());
    }
    std::lock_guard gather_lock(gatherPkgMutex_);
    // Stopped while connecting or while another caller's gather ran.
    if (ctx.StopRequested()) return kit::gerr::Fail(std::string(kGatherStoppedText));
    // A zero time means no gather has completed yet, so the first call always collects.
    if (gatherTime_ != 0 && now_() - gatherTime_ <= kReuseSeconds) return CopyInventory();

    // Only a failure to read the host configuration matters here; it ends the gather before
    // anything is cleared.
    auto hosts = storage_->GetHostConfig();
    if (!hosts) return std::unexpected(hosts.error());
    {
      std::lock_guard lock(packagesMutex_);
      // Clearing first means the copy taken below holds only what the hosts report during this
      // gather.
      clientsPackages_.clear();
      vantrelInfo_ = std::make_shared<const VantrelInfo>();
    }
    // Hosts post their reports while this waits; those take packagesMutex_ only.
    if (auto collected = wrk_->TriggerGatherPkg(); !collected) return std::unexpected(collected.error());
    ClientsPackages copy = CopyInventory();
    // Set only after a successful collect. A failed collect leaves the older time, which already
    // lies outside the window because it was not reused, so the next call collects again.
    gatherTime_ = now_();
    return copy;
  }

  std::string GetVantrelInfo() override {
    std::lock_guard lock(packagesMutex_);
    // Returns a copy of the text, read under the lock.
    return vantrelInfo_->Raw;
  }

  std::shared_ptr<const VantrelInfo> GetVantrelLoginInfo() override {
    std::lock_guard lock(packagesMutex_);
    return vantrelInfo_;
  }

  void SetClientPackages(const std::string& ip, worker::Packages pkgs) override {
    std::lock_guard lock(packagesMutex_);
    // A later report from the same IP replaces the earlier list as a whole.
    clientsPackages_.insert_or_assign(ip, std::move(pkgs));
  }

  kit::gerr::Result<void> SetVantrelInfo(std::string raw) override {
    // Parsed before the lock is taken; on failure the held record stays.
    auto info = ::creator::vantrel_info::NewVantrelInfo(std::move(raw));
    if (!info) return std::unexpected(info.error());
    auto record = std::make_shared<const VantrelInfo>(std::move(*info));
    std::lock_guard lock(packagesMutex_);
    // Swapping the pointer instead of editing the record leaves records already handed out
    // unchanged.
    vantrelInfo_ = std::move(record);
    return {};
  }

 private:
  // The packages themselves are copied too: callers rename and place them.
  ClientsPackages CopyInventory() {
    std::lock_guard lock(packagesMutex_);
    ClientsPackages copy;
    for (const auto& [ip, pkgs] : clientsPackages_) {
      worker::Packages& list = copy[ip];
      list.reserve(pkgs.size());
      // Null entries stay null; every other package is copied, so callers can edit it without
      // touching the stored list.
      for (const auto& pkg : pkgs) list.push_back(pkg ? std::make_shared<worker::Package>(*pkg) : nullptr);
    }
    return copy;
  }

  const std::shared_ptr<worker::Worker> wrk_;
  const slog::LoggerPtr logger_;
  const std::shared_ptr<storage::IStorage> storage_;
  const Clock now_;

  std::mutex gatherPkgMutex_;  // one gather at a time; always taken before packagesMutex_
  int64_t gatherTime_ = 0;     // Unix seconds of the last complete gather; guarded by gatherPkgMutex_

  std::mutex packagesMutex_;  // guards the two below
  ClientsPackages clientsPackages_;
  std::shared_ptr<const VantrelInfo> vantrelInfo_ = std::make_shared<const VantrelInfo>();
};

}  // namespace

std::shared_ptr<Gather> NewGather(std::shared_ptr<worker::Worker> wrk, slog::LoggerPtr logger,
                                  std::shared_ptr<storage::IStorage> storage, Clock now) {
  return std::make_shared<GatherControl>(std::move(wrk), std::move(logger), std::move(storage), std::move(now));
}

}  // namespace internal::deliver::deploy
