#pragma once
// Sample content for the repository: package archives (each holding
// <name>/main/package.conf.yaml and a payload), the layouts of both editions,
// and a seed that lists the releases. Used by the tests and the local demo.

#include <string>
#include <vector>

#include "kit/gerr/error.h"
#include "tools/repository/store.h"

namespace tools::repository {

struct SamplePackage {
  std::string name;  // the release's packageName
  std::string group;
  std::string version;
  std::vector<std::string> editions;
  // The name in the layouts, of the archive file and of its top directory.
  // It differs from `name` for the agent bundle, which installations ask for
  // as "agent_download_install" ("..._kavro" for kavro) and which is
  // "agent_download" everywhere else (upgrades ask for that name).
  std::string stored_name = {};

  const std::string& StoredName() const { return stored_name.empty() ? name : stored_name; }
};

// The packages the sample layouts place.
const std::vector<SamplePackage>& SamplePackages();

// Writes a gzip-compressed tar at `path` holding <stored name>/main/package.conf.yaml
// and <stored name>/payload.bin of `payload_size` bytes.
kit::gerr::Result<void> WritePackageArchive(const std::string& path, const SamplePackage& pkg, size_t payload_size);

struct SampleOptions {
  std::string access_key;
  std::string secret_key;
  std::string gateway_host = "openapi.repo.local";
  size_t payload_size = 1024;
};

// Writes under `out`: files/pkgs/<name>/<version>/<stored name>.tar.gz,
// files/layouts/{plenar,kavro}/cluster-N.yaml and new_components.yaml, and
// out/repo.json (the seed). Returns the seed.
kit::gerr::Result<Json> WriteSamples(const std::string& out, const SampleOptions& options);

}  // namespace tools::repository
