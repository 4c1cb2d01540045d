/*
 * Fills the environment file's placeholders by literal text replacement and makes the Grafana
 * password placed in it.
 */
#include "internal/deliver/vant_env.h"

#include "internal/random/random.h"

namespace internal::deliver {
namespace {

void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t at = text.find(placeholder);
  // A placeholder missing from the text leaves it unchanged, without an error.
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string FillVantEnv(std::string_view text, const VantEnvValues& values) {
  std::string out(text);
  // Each replacement searches the output of the previous ones, so a value already inserted can
  // itself be matched by a later placeholder.
  ReplaceFirst(out, "{{org}}", std::to_string(values.org));
  ReplaceFirst(out, "{{grafana_password}}", values.grafanaPassword);
  ReplaceFirst(out, "{{is_cluster}}", values.isCluster ? "true" : "false");
  ReplaceFirst(out, "{{edition}}", values.edition);
  return out;
}

// A new password is drawn on every call, so each staging writes a different one.
std::string NewGrafanaPassword() { return internal::random::NewRandomString(8); }

}  // namespace internal::deliver
