#pragma once
// Staging of the init bundle that every host receives: the cluster layout for
// the number of hosts, the host ids and database roles, the hosts file with
// every host's SSH data, and the bundle's environment file.
//
// Not safe to run twice at once on the same directories; the deploy control
// serialises its readiness steps.

#include <functional>
#include <string>

#include "internal/storage/storage.h"
#include "kit/gerr/error.h"

namespace internal::deliver {

// The directories staging reads and writes.
struct StagingDirs {
  std::string confDir;    // cluster-N.yaml, cluster.yaml, vantrel_hosts.ini
  std::string staticDir;  // holds the bundle's source "deploy_init"
  std::string dataDir;    // receives the staged "deploy_init"
};

// Copies a file or directory the way "cp -a -r -f <from> <to>" does.
using CopyFn = std::function<kit::gerr::Result<void>(const std::string& from, const std::string& to)>;

struct StagingEnv {
  const storage::IStorage* store = nullptr;
  StagingDirs dirs;
  CopyFn copy;
  std::string edition;
};

// Every step in order for `hosts`, the host list as stored (the caller has
// it in hand: just submitted, or read from the store); the first failure is
// returned and earlier steps stay done (layout copied, host ids saved, files
// written). On success the host list as saved, with its ids and arbiter.
kit::gerr::Result<storage::HostConfig> GenerateDeployInitFiles(const StagingEnv& env, storage::HostConfig hosts);

}  // namespace internal::deliver
