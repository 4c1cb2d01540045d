/*
 * Looks a switch up in CurrentFeatures; an absent name reads as off.
 */
#include "internal/edition/edition.h"

namespace internal::edition {

bool Edition::FeatureEnabled(std::string_view name) const {
  auto it = CurrentFeatures.find(std::string(name));
  return it != CurrentFeatures.end() && it->second;
}

}  // namespace internal::edition
