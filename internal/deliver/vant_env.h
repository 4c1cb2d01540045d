#pragma once
// The environment file "vant_env.sample.ini" of the init bundle: its
// placeholders are filled in at every staging.

#include <cstdint>
#include <string>
#include <string_view>

namespace internal::deliver {

struct VantEnvValues {
  int64_t org = 0;
  std::string grafanaPassword;
  bool isCluster = false;
  std::string edition;
};

// Replaces the first occurrence of "{{org}}", "{{grafana_password}}",
// "{{is_cluster}}" and "{{edition}}", in that order; later occurrences stay.
std::string FillVantEnv(std::string_view text, const VantEnvValues& values);

// A new password of 8 characters from a-z, A-Z and 0-9, drawn from the
// operating system's random source (internal/random).
std::string NewGrafanaPassword();

}  // namespace internal::deliver
