#pragma once
// The repository's CMDB client: search, create and update instances over
// signed open-API requests, and the two release-package questions of an
// installation. One client is built at start-up and shared; it holds only its
// configuration, so any number of tasks may call it at once.
//
// Reply handling, the same for every call: a reply code of the five in
// errors.h is returned as that shared error, whatever else happened; a reply
// that decodes, carries a numeric "code" and has code 0 is a success;
// anything else fails with "<Op> failed: code C, message M, error E <cause>",
// the cause being the transport or decoding error or "<nil>". The HTTP status
// is not examined.
//
// The release questions page through the search while page times page size
// is below the reply's total, empty pages included; a reply that is not the
// page asked for (or has no page size) before the total is reached, or a
// search still short of its total after kMaxReleasePages pages, fails naming
// it rather than choosing from part of the releases.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/cmdb/config.h"
#include "internal/cmdb/errors.h"
#include "internal/cmdb/types.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace internal::cmdb {

// Release pages are asked for this many at a time.
inline constexpr int kReleasePageSize = 3000;
// A release search that still reports more after this many pages fails: the
// repository does not advance (30 million releases at the full page size).
inline constexpr int kMaxReleasePages = 10000;

class ReleasePackageCmdbInterface {
 public:
  virtual ~ReleasePackageCmdbInterface() = default;

  // POST .../instance with `record`; the reply's "data" goes to `target` (may be null).
  virtual kit::gerr::Result<void> CreateInstance(const kit::ctx::Context& ctx, const std::string& object,
                                                 const nlohmann::ordered_json& record, nlohmann::json* target) = 0;
  // The newest release of each name offered to `org` (or to every
  // organisation) for `edition`, in the order of `names`.
  virtual kit::gerr::Result<std::vector<ReleasePackageInstance>> GetLatestReleasePackagesWithOrgEdition(
      const kit::ctx::Context& ctx, const std::vector<std::string>& names, int64_t org, const std::string& edition) = 0;
  // The repository's records of exactly these name and version pairs.
  virtual kit::gerr::Result<std::vector<ReleasePackageInstance>> GetReleasePackages(
      const kit::ctx::Context& ctx, const std::vector<ReleasePackageInstance>& packages) = 0;
  // POST .../instance/_search with `options`; "data" goes to `target` (may be null).
  virtual kit::gerr::Result<void> ListInstance(const kit::ctx::Context& ctx, const std::string& object,
                                               const ListOptions& options, nlohmann::json* target) = 0;
  // The first instance the query finds; NotFoundInstance() when none.
  virtual kit::gerr::Result<void> ListInstanceOne(const kit::ctx::Context& ctx, const std::string& object,
                                                  const QueryParams& query, const QueryParams& fields,
                                                  nlohmann::json* target) = 0;
  // PUT .../instance/<id> with `record`; the reply's "data" is not kept.
  virtual kit::gerr::Result<void> UpdateInstance(const kit::ctx::Context& ctx, const std::string& object,
                                                 const std::string& instance_id,
                                                 const nlohmann::ordered_json& record) = 0;
};

// The instance operations over one configuration.
class cmdbClient {
 public:
  explicit cmdbClient(CmdbClientConfig config) : config_(std::move(config)) {}

  kit::gerr::Result<void> ListInstance(const std::string& object, const ListOptions& options,
                                       nlohmann::json* target) const;
  kit::gerr::Result<void> ListInterfaces(const std::string& object, const ListOptions& options,
                                         InterfaceList* target) const;
  kit::gerr::Result<void> ListReleases(const ListOptions& options, ReleasePackageInstanceList* target) const;
  kit::gerr::Result<void> CreateInstance(const std::string& object, const nlohmann::ordered_json& record,
                                         nlohmann::json* target) const;
  kit::gerr::Result<void> UpdateInstance(const std::string& object, const std::string& instance_id,
                                         const nlohmann::ordered_json& record) const;

 private:
  CmdbClientConfig config_;
};

class releasePackageCmdbClient final : public ReleasePackageCmdbInterface {
 public:
  // `maxPages`: the page cap of a release search (tests lower it).
  explicit releasePackageCmdbClient(std::shared_ptr<const cmdbClient> client, int maxPages = kMaxReleasePages)
      : client_(std::move(client)), maxPages_(maxPages) {}

  kit::gerr::Result<void> CreateInstance(const kit::ctx::Context& ctx, const std::string& object,
                                         const nlohmann::ordered_json& record, nlohmann::json* target) override;
  kit::gerr::Result<std::vector<ReleasePackageInstance>> GetLatestReleasePackagesWithOrgEdition(
      const kit::ctx::Context& ctx, const std::vector<std::string>& names, int64_t org,
      const std::string& edition) override;
  kit::gerr::Result<std::vector<ReleasePackageInstance>> GetReleasePackages(
      const kit::ctx::Context& ctx, const std::vector<ReleasePackageInstance>& packages) override;
  kit::gerr::Result<void> ListInstance(const kit::ctx::Context& ctx, const std::string& object,
                                       const ListOptions& options, nlohmann::json* target) override;
  kit::gerr::Result<void> ListInstanceOne(const kit::ctx::Context& ctx, const std::string& object,
                                          const QueryParams& query, const QueryParams& fields,
                                          nlohmann::json* target) override;
  kit::gerr::Result<void> UpdateInstance(const kit::ctx::Context& ctx, const std::string& object,
                                         const std::string& instance_id, const nlohmann::ordered_json& record) override;

 private:
  kit::gerr::Result<std::vector<ReleasePackageInstance>> queryReleasePackages(const QueryParams& query,
                                                                              const std::vector<std::string>& names);

  std::shared_ptr<const cmdbClient> client_;
  int maxPages_;
};

std::shared_ptr<ReleasePackageCmdbInterface> NewReleasePackageCmdbClient(const CmdbClientConfig& config);

}  // namespace internal::cmdb
