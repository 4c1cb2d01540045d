#include "internal/deliver/vant_env.h"

#include <openssl/rand.h>


namespace internal::deliver {
namespace {

void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string FillVantEnv(std::string_view text, const VantEnvValues& values) {
  std::string out(text);
  ReplaceFirst(out, "{{org}}", std::to_string(values.org));
  ReplaceFirst(out, "{{grafana_password}}", values.grafanaPassword);
  ReplaceFirst(out, "{{is_cluster}}", values.isCluster ? "true" : "false");
  ReplaceFirst(out, "{{edition}}", values.edition);
  return out;
}

kit::gerr::Result<std::string> NewGrafanaPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes at or above the largest multiple of 62 are dropped so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  while (out.size() < 8) {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) return kit::gerr::Fail("no random bytes for the generated password");
    for (unsigned char b : buf) {
      if (b < kLimit && out.size() < 8) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

}  // namespace internal::deliver
