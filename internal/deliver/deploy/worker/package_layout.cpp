/*
 * Reads cluster layout files and turns them into a map from host key to package names.
 * ReadClusterLayout loads the file, ParseClusterLayout parses the text with
 * kit::config::ParseYaml, and DecodeClusterLayout checks the node's shape and builds the map.
 * ClusterLayoutFileName and IsClusterLayoutFileName build and recognise the "cluster-<n>.yaml"
 * names, and LayoutPackageNames merges every host's list into one.
 */
#include "internal/deliver/deploy/worker/package_layout.h"

#include <set>

#include "kit/config/config.h"
#include "kit/fsx/fsx.h"

namespace internal::deliver::deploy::worker {

using kit::gerr::Result;

std::string ClusterLayoutFileName(int clusterSize) { return "cluster-" + std::to_string(clusterSize) + ".yaml"; }

bool IsClusterLayoutFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "cluster-", kSuffix = ".yaml";
  // The length test needs at least one character between prefix and suffix, so "cluster-.yaml" is
  // refused. "cluster-3.yaml" passes with number "3", and "cluster-3a.yaml" fails at the digit
  // check. Leading zeros pass, as in "cluster-03.yaml".
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  const std::string_view number = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<ClusterLayout> ParseClusterLayout(const std::string& text, std::string_view source) {
  auto document = kit::config::ParseYaml(text, source);
  if (!document) return std::unexpected(document.error());
  return DecodeClusterLayout(*document);
}

Result<ClusterLayout> DecodeClusterLayout(const YAML::Node& document) {
  ClusterLayout layout;
  // An empty document decodes as null, which gives an empty layout instead of a type error.
  if (document.IsNull()) return layout;
  if (!document.IsMap())
    return kit::gerr::Fail("cluster layout: expected a mapping, found " + std::string(kit::config::KindName(document)));
  for (const auto& entry : document) {
    auto key = kit::config::ToText(entry.first, "cluster layout key");
    if (!key) return std::unexpected(key.error());
    const YAML::Node& value = entry.second;
    std::vector<std::string> names;
    // A host key with no value keeps an empty list. It is still stored, so the host stays in the
    // layout.
    if (!value.IsNull()) {
      if (!value.IsSequence())
        return kit::gerr::Fail("cluster layout: " + *key + ": expected a list of package names, found " +
                               std::string(kit::config::KindName(value)));
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].IsScalar())
          return kit::gerr::Fail("cluster layout: " + *key + "[" + std::to_string(i) +
                                 "]: expected a package name, found " + std::string(kit::config::KindName(value[i])));
        names.push_back(value[i].Scalar());
      }
    }
    // Plain assignment, so any key that reaches this point holds the last list decoded for it.
    layout[*key] = std::move(names);
  }
  return layout;
}

Result<ClusterLayout> ReadClusterLayout(const std::string& file) {
  auto text = kit::fsx::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  return ParseClusterLayout(*text, file);
}

std::vector<std::string> LayoutPackageNames(const ClusterLayout& layout) {
  std::set<std::string> names;
  // The set removes repeats and sorts. For example, {host1:[b,a], host2:[a]} gives [a, b].
  for (const auto& [key, packages] : layout) names.insert(packages.begin(), packages.end());
  return {names.begin(), names.end()};
}

}  // namespace internal::deliver::deploy::worker
