#pragma once
// What differs between a run that reaches the release repository (online) and
// one that does not (offline): the probe that decides, the test for an
// unpacked offline package, and the two IInfoProvider implementations.
// Providers hold no mutable state; concurrent calls on one provider are safe.

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/cmdb/client.h"
#include "internal/storage/storage.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace creator::infoprovider {

class IInfoProvider {
 public:
  virtual ~IInfoProvider() = default;
  // Fetches the cluster layouts of the edition and new_components.yaml.
  virtual kit::gerr::Result<void> DownloadComponentsLayout() = 0;
  // A new installation's organisation number. `ctx` carries the logger.
  virtual kit::gerr::Result<int64_t> GenerateOrg(const kit::ctx::Context& ctx) = 0;
  // Records the finished installation as a customer.
  virtual kit::gerr::Result<void> ReportCustomerInfo(const kit::ctx::Context& ctx, int64_t org) = 0;
};

// Opens a TCP connection to `addr` (host:port) within `timeoutSec` seconds (0:
// no limit of its own; name resolution is not bounded) and closes it at once.
// A name with several addresses tries them in turn within that one limit.
// True when it was made; otherwise the connection error.
kit::gerr::Result<bool> CheckOnline(const std::string& addr, int timeoutSec);

// CheckOnline's connection attempts over resolved addresses, in list order,
// all within `limit` together (none: no limit of its own). The last
// attempt's error ("i/o timeout" once the limit is spent).
kit::gerr::Result<void> ConnectAny(const addrinfo* addresses, std::optional<std::chrono::milliseconds> limit);

// True when "logic" exists under the static directory.
bool CheckOfflineInstallMode(const std::string& staticDir);

// download_url_prefix, components_layout_uri_prefix and the edition joined by "/".
std::string LayoutDownloadUri(const std::string& downloadUrlPrefix, const std::string& layoutUriPrefix,
                              const std::string& edition);

class OnlineInfoProvider final : public IInfoProvider {
 public:
  OnlineInfoProvider(std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdbClient, std::string confDir,
                     std::string downloadUri, int64_t minOrg, int64_t maxOrg)
      : cmdbClient_(std::move(cmdbClient)),
        confDir_(std::move(confDir)),
        downloadUri_(std::move(downloadUri)),
        minOrg_(minOrg),
        maxOrg_(maxOrg) {}

  // plenar: cluster-1, 3, 5 and 7; kavro: cluster-1; any other edition: none;
  // then new_components.yaml. The first failure ends it. Each file is fetched
  // beside its place and renamed over it, so a failed fetch keeps the old one.
  kit::gerr::Result<void> DownloadComponentsLayout() override;
  // At most five draws: a number a customer already has, or one whose lookup
  // failed, is drawn again; a free one is recorded in ORGPOOL; "can not
  // generate org" after five misses.
  kit::gerr::Result<int64_t> GenerateOrg(const kit::ctx::Context& ctx) override;
  // Creates a CUSTOMER record; each call makes a new one.
  kit::gerr::Result<void> ReportCustomerInfo(const kit::ctx::Context& ctx, int64_t org) override;

 private:
  kit::gerr::Result<void> downloadFile(const std::string& name) const;

  std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdbClient_;
  std::string confDir_;
  std::string downloadUri_;
  int64_t minOrg_;
  int64_t maxOrg_;
};

class OfflineInfoProvider final : public IInfoProvider {
 public:
  OfflineInfoProvider(std::shared_ptr<const internal::storage::IStorage> storage, int64_t minOrg, int64_t maxOrg)
      : storage_(std::move(storage)), minOrg_(minOrg), maxOrg_(maxOrg) {}

  // Nothing: the layouts come with the offline package.
  kit::gerr::Result<void> DownloadComponentsLayout() override { return {}; }
  // The stored number, or a fresh draw when none is stored (not stored here).
  kit::gerr::Result<int64_t> GenerateOrg(const kit::ctx::Context& ctx) override;
  kit::gerr::Result<void> ReportCustomerInfo(const kit::ctx::Context&, int64_t) override { return {}; }

 private:
  std::shared_ptr<const internal::storage::IStorage> storage_;
  int64_t minOrg_;
  int64_t maxOrg_;
};

}  // namespace creator::infoprovider
