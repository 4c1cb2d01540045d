/*
 * Turns a cluster size into package names by reading cluster-<n>.yaml through the injected file
 * reader. It narrows candidate releases against what is installed and leaves the newest-release
 * lookup to the CMDB client. Each operation stands alone and only reads members that are set once
 * at construction.
 */
#include "internal/pkg_selector/pkg_selector.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "internal/edition/edition.h"
#include "internal/version/semver.h"
#include "kit/config/config.h"
#include "kit/path/path.h"

namespace internal::pkg_selector {
namespace {

// The names of a layout text; nothing for a text that is not a mapping of
// host keys to lists of names, or gives a host key twice (no partial list
// either).
std::vector<std::string> LayoutNames(const std::string& text) {
  // When parsing gives nothing or the root is not a map, the result is an empty list rather than
  // an error.
  auto root = kit::config::ParseYaml(text);
  if (!root || !root->IsMap()) return {};
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& host : *root) {
    const YAML::Node& list = host.second;
    // A host key with nothing after it, such as "h1:", adds no names and does not make the rest of
    // the text invalid.
    if (list.IsNull()) continue;
    if (!list.IsSequence()) return {};
    for (const auto& item : list) {
      if (!item.IsScalar()) return {};
      std::string name = item.Scalar();
      // The set drops repeated names while the vector keeps the order they were first seen in, so
      // h1 [a, b] and h2 [b, c] give a, b, c.
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace

kit::gerr::Result<std::vector<std::string>> PkgSelector::FetchPackages(int clusterSize) const {
  auto text = fileReader_->Read(kit::path::Join({confPath_, "cluster-" + std::to_string(clusterSize) + ".yaml"}));
  // A read failure, such as a missing layout file for that size, is passed on as the error.
  if (!text) return std::unexpected(text.error());
  return LayoutNames(*text);
}

kit::gerr::Result<std::vector<ReleasePackageInstance>> PkgSelector::FilterFeedback(
    const std::vector<ReleasePackageInstance>& releases,
    const internal::deliver::deploy::worker::Packages& installed) const {
  std::vector<ReleasePackageInstance> kept;
  for (const ReleasePackageInstance& release : releases) {
    // A release is paired with an installed package by the component name derived from its package
    // name.
    auto pkg = installed.FindPkg(internal::deliver::deploy::worker::ComponentName(release.PackageName));
    if (!pkg) {
      kept.push_back(release);
      continue;
    }
    auto cmp = internal::version::VersionCompare(pkg->Version, release.VersionName);
    if (!cmp) return std::unexpected(cmp.error());
    // Only strictly newer releases are kept: installed 1.2.0 against release 1.3.0 compares below
    // zero and is kept, while an equal or older release is dropped. A version that cannot be
    // compared stops the whole filter with that error.
    if (*cmp < 0) kept.push_back(release);
  }
  return kept;
}

kit::gerr::Result<std::vector<ReleasePackageInstance>> PkgSelector::SelectPkg(
    const kit::ctx::Context& ctx, int64_t org, const std::vector<std::string>& names) const {
  // The edition sent is whatever internal::edition::CurrentEdition returns when the call is made.
  return cmdbClient_->GetLatestReleasePackagesWithOrgEdition(ctx, names, org, internal::edition::CurrentEdition());
}

}  // namespace internal::pkg_selector
