#pragma once
// The edition the program runs as and its feature switches. Start-up makes
// one value of them from the configuration and passes it to every object that
// reads it (the creator service and its information providers, the package
// selector, the deploy control and the runs it makes). Nothing changes it
// afterwards: each holder keeps its own copy and reads it without a lock.

#include <map>
#include <string>
#include <string_view>

namespace internal::edition {

inline constexpr std::string_view kPlenar = "plenar";
inline constexpr std::string_view kKavro = "kavro";

// The one feature switch the program reads.
inline constexpr std::string_view kFeatureVersionDependencies = "version_dependencies";

struct Edition {
  // "plenar" until start-up sets it; start-up sets it unconditionally from
  // the configuration key `edition`, so an absent key leaves it empty.
  std::string CurrentEdition{kPlenar};
  // Empty (every feature off) unless start-up gives the configuration's
  // `enable_features` (merixd does; kestrav gives none).
  std::map<std::string, bool> CurrentFeatures;

  // Whether the switch is present and on.
  bool FeatureEnabled(std::string_view name) const;
};

}  // namespace internal::edition
