#include "internal/edition/edition.h"

#include <mutex>
#include <utility>

namespace internal::edition {
namespace {

struct State {
  std::mutex mutex;  // guards the two values below
  std::string edition{kPlenar};
  std::map<std::string, bool> features;
};

State& GetState() {
  static State state;
  return state;
}

}  // namespace

std::string CurrentEdition() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.edition;
}

void SetCurrentEdition(std::string edition) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.edition = std::move(edition);
}

std::map<std::string, bool> CurrentFeatures() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.features;
}

void SetCurrentFeatures(std::map<std::string, bool> features) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.features = std::move(features);
}

bool FeatureEnabled(std::string_view name) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.features.find(std::string(name));
  return it != s.features.end() && it->second;
}

}  // namespace internal::edition
