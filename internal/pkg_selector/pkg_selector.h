#pragma once
// Which component packages a run needs: the names of the cluster layout for
// the run's number of hosts, the newest release of each offered to the
// organisation and edition, and, for an upgrade, only the releases newer than
// what is installed. Holds no state besides its three collaborators and the
// edition, so its operations may run on several tasks at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/cmdb/client.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/file_read_write/file_read_write.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace internal::pkg_selector {

using internal::cmdb::ReleasePackageInstance;

class IPkgSelector {
 public:
  virtual ~IPkgSelector() = default;
  // Every package name of "cluster-<n>.yaml" once, in the order first met.
  // A file that is not a mapping of host to names gives no names and no error.
  virtual kit::gerr::Result<std::vector<std::string>> FetchPackages(int clusterSize) const = 0;
  // The releases newer than the installed package of the same component, and
  // those of components not installed, in input order.
  virtual kit::gerr::Result<std::vector<ReleasePackageInstance>> FilterFeedback(
      const std::vector<ReleasePackageInstance>& releases,
      const internal::deliver::deploy::worker::Packages& installed) const = 0;
  // The newest release of each name for the organisation and the program's edition.
  virtual kit::gerr::Result<std::vector<ReleasePackageInstance>> SelectPkg(
      const kit::ctx::Context& ctx, int64_t org, const std::vector<std::string>& names) const = 0;
};

class PkgSelector final : public IPkgSelector {
 public:
  PkgSelector(std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdbClient, std::string confPath,
              std::shared_ptr<const internal::file_read_write::IFileReader> fileReader, std::string edition)
      : cmdbClient_(std::move(cmdbClient)),
        confPath_(std::move(confPath)),
        fileReader_(std::move(fileReader)),
        edition_(std::move(edition)) {}

  kit::gerr::Result<std::vector<std::string>> FetchPackages(int clusterSize) const override;
  kit::gerr::Result<std::vector<ReleasePackageInstance>> FilterFeedback(
      const std::vector<ReleasePackageInstance>& releases,
      const internal::deliver::deploy::worker::Packages& installed) const override;
  kit::gerr::Result<std::vector<ReleasePackageInstance>> SelectPkg(
      const kit::ctx::Context& ctx, int64_t org, const std::vector<std::string>& names) const override;

 private:
  std::shared_ptr<internal::cmdb::ReleasePackageCmdbInterface> cmdbClient_;
  std::string confPath_;
  std::shared_ptr<const internal::file_read_write::IFileReader> fileReader_;
  std::string edition_;  // the program's
};

}  // namespace internal::pkg_selector
