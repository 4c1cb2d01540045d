// Copying one package directory to a host, skipped when the host already holds
// an archive with the same MD5.
#include "internal/deliver/deploy/worker/ssh_worker.h"

#include "internal/command/local.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy::worker {

using kit::gerr::Fail;

kit::gerr::Result<void> SshWorker::DeliverPackage(const std::string& ip, const Package& pkg) {
  std::string local_dir = kit::path::Join({pathConfig_.StaticDir, pkg.Group, pkg.Name});
  std::string remote_group = kit::path::Join({pathConfig_.RemoteMerxDir, pkg.Group});
  std::string archive = pkg.Name + ".tar.gz";
  std::string local_archive = kit::path::Join({local_dir, archive});

  auto local_sum = command::MD5(local_archive);
  if (!local_sum) {
    logger_->Errorf("md5sum fail:{}", local_archive);
    return std::unexpected(local_sum.error());
  }
  ConnMap conns = Connections();
  auto it = conns.find(ip);
  if (it == conns.end()) return Fail(std::string(kNoClientText));
  auto remote_sum = it->second.client->MD5(kit::path::Join({remote_group, pkg.Name, archive}));
  if (remote_sum && *remote_sum == *local_sum) {
    logger_->Infof("ignore deliver, pkg:{} exists in the host:{}", pkg.Name, ip);
    return {};
  }
  return it->second.client->Scp(local_dir, remote_group, true);
}

}  // namespace internal::deliver::deploy::worker
