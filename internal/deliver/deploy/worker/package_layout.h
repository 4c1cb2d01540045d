#pragma once
// Cluster layouts: a YAML mapping from host key ("host1", "host2", ...) to
// the names of the packages that go to that host. "cluster-<n>.yaml" in
// conf_dir holds the layout for n hosts; cluster.yaml is the copy chosen for
// the submitted hosts. The JSON form {"host1":["a","b"]} reads the same.

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

using ClusterLayout = std::map<std::string, std::vector<std::string>>;

// The layout chosen for the submitted hosts.
inline constexpr std::string_view kClusterFileName = "cluster.yaml";

// "cluster-<size>.yaml"
std::string ClusterLayoutFileName(int clusterSize);

// An empty document is an empty layout; a host key with no value has no
// packages. Any other value that is not a list of names, and a host key given
// twice, fail the whole text. `source` names the text's file in a syntax error
// or a repeated key.
kit::gerr::Result<ClusterLayout> ParseClusterLayout(const std::string& text, std::string_view source = {});
// The same, of a parsed document.
kit::gerr::Result<ClusterLayout> DecodeClusterLayout(const YAML::Node& document);
// Whether `name` is the name of a layout file, "cluster-<n>.yaml".
bool IsClusterLayoutFileName(std::string_view name);
// Reads and parses a layout file; read errors are returned as they are.
kit::gerr::Result<ClusterLayout> ReadClusterLayout(const std::string& file);

// The distinct package names of a layout, in ascending order.
std::vector<std::string> LayoutPackageNames(const ClusterLayout& layout);

}  // namespace internal::deliver::deploy::worker
