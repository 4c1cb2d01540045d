/*
 * Parses the layout YAML into host entries in file order, and turns any YAML syntax or conversion
 * error into a failed result.
 */
#include "internal/deliver/deploy/cluster_layout.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace internal::deliver::deploy {

kit::gerr::Result<ClusterLayout> ParseClusterLayout(std::string_view yaml) {
  ClusterLayout layout;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root || root.IsNull()) return layout;
    if (!root.IsMap()) return kit::gerr::Fail("cluster layout is not a mapping of host keys to package lists");
    for (const auto& item : root) {
      LayoutEntry entry{item.first.as<std::string>(), {}};
      const YAML::Node& list = item.second;
      // A null value, such as a key with nothing after it, keeps an empty list; a scalar or a
      // mapping is refused.
      if (list.IsSequence()) {
        for (const auto& name : list) {
          if (!name.IsScalar()) return kit::gerr::Fail("cluster layout: host `" + entry.key + "` lists a package that is not a name");
          entry.packages.push_back(name.as<std::string>());
        }
      } else if (!list.IsNull()) {
        return kit::gerr::Fail("cluster layout: host `" + entry.key + "` does not hold a list of packages");
      }
      // A linear search keeps file order: with host1 [a] followed later by host1 [b], the entry
      // stays in its first place with the list [b].
      auto same = std::find_if(layout.begin(), layout.end(), [&](const LayoutEntry& e) { return e.key == entry.key; });
      if (same != layout.end()) {
        same->packages = std::move(entry.packages);
      } else {
        layout.push_back(std::move(entry));
      }
    }
  } catch (const YAML::Exception& e) {
    // Both syntax errors and failed conversions to a string arrive here as YAML exceptions.
    return kit::gerr::Fail(std::string("cluster layout: ") + e.what());
  }
  return layout;
}

}  // namespace internal::deliver::deploy
