#pragma once
// The cluster layout file: a YAML mapping from host key ("host1", ...) to the
// names of the packages placed on that host. Entries keep the file's order, so
// whatever is derived from walking them is the same at every run.

#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::deliver::deploy {

struct LayoutEntry {
  std::string key;
  std::vector<std::string> packages;
};
using ClusterLayout = std::vector<LayoutEntry>;

// An empty document is an empty layout; a key given twice keeps its first
// place and its last list.
kit::gerr::Result<ClusterLayout> ParseClusterLayout(std::string_view yaml);

}  // namespace internal::deliver::deploy
