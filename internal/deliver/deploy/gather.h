#pragma once
// The gatherer: which packages are installed on which host, and the platform's
// login information. A gather asks every host's worker script to report
// (`collect`); the hosts post their inventories back to the service, which
// hands them in through SetClientPackages and SetVantrelInfo while the gather
// waits. A complete gather is reused for 10 seconds.
//
// Safe for concurrent use: gathers run one at a time (a second caller waits
// and then gets the first one's result), and reports are stored while a gather
// waits for the hosts. Callers get copies of the inventory and a login record
// that is never changed in place.

#include <map>
#include <memory>
#include <string>

#include "creator/vantrel_info/vantrel_info.h"
#include "internal/deliver/deploy/clock.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/storage/storage.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::deliver::deploy {

inline constexpr std::string_view kGatherStoppedText = "the gather was stopped before the hosts were asked";

// Host IP -> the packages installed there, as the host reported them.
using ClientsPackages = std::map<std::string, worker::Packages>;

class Gather {
 public:
  virtual ~Gather() = default;
  // A copy of the inventory, gathered now or within the last 10 seconds. A
  // stop requested on `ctx` before the hosts are asked (also while waiting for
  // another caller's gather) ends it with kGatherStoppedText; a collect that
  // has started runs to its end.
  virtual kit::gerr::Result<ClientsPackages> GatherPkg(const kit::ctx::Context& ctx) = 0;
  // The same for callers that cannot be stopped.
  kit::gerr::Result<ClientsPackages> GatherPkg() { return GatherPkg(kit::ctx::Background()); }
  // The raw login text; empty when nothing was collected.
  virtual std::string GetVantrelInfo() = 0;
  // The login record; an empty record when nothing was collected. Never null.
  virtual std::shared_ptr<const ::creator::vantrel_info::VantrelInfo> GetVantrelLoginInfo() = 0;
  // Replaces the host's list.
  virtual void SetClientPackages(const std::string& ip, worker::Packages pkgs) = 0;
  // Replaces the login record; text without a usable password line is an error
  // and keeps the record held.
  virtual kit::gerr::Result<void> SetVantrelInfo(std::string raw) = 0;
};

std::shared_ptr<Gather> NewGather(std::shared_ptr<worker::Worker> wrk, slog::LoggerPtr logger,
                                  std::shared_ptr<storage::IStorage> storage, Clock now = UnixNow);

}  // namespace internal::deliver::deploy
