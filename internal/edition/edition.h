#pragma once
// The process-wide edition and feature switches. Start-up writes them once,
// before any request or build task runs; everything else only reads them.
// Reads and writes are guarded, so a stray late write is still safe.

#include <map>
#include <string>
#include <string_view>

namespace internal::edition {

inline constexpr std::string_view kPlenar = "plenar";
inline constexpr std::string_view kKavro = "kavro";

// The one feature switch the program reads.
inline constexpr std::string_view kFeatureVersionDependencies = "version_dependencies";

// "plenar" until start-up sets it; start-up sets it unconditionally from the
// configuration key `edition`, so an absent key leaves it empty.
std::string CurrentEdition();
void SetCurrentEdition(std::string edition);

// Empty (every feature off) until start-up replaces it.
std::map<std::string, bool> CurrentFeatures();
void SetCurrentFeatures(std::map<std::string, bool> features);

// Whether the switch is present and on.
bool FeatureEnabled(std::string_view name);

}  // namespace internal::edition
