/*
 * Matches dependencies by name alone, so the answer holds even after the weakly held node has
 * expired.
 */
#include "internal/deliver/deploy/component.h"

#include <algorithm>

namespace internal::deliver::deploy {

bool Component::HasDependency(const std::string& name) const {
  return std::ranges::any_of(Dependencies, [&](const ComponentDependency& d) { return d.ComponentName == name; });
}

}  // namespace internal::deliver::deploy
