/*
 * Maps a name-service result to standard-output text and an exit status: a failed call prints the
 * error text, a negative code prints the code, and success prints "code ip port" lines, one per
 * host.
 */
#include "cmd/vesk/output.h"

namespace cmd::vesk {
namespace {

namespace ns = vesk_sdk::name_service;

// Shared by both failure lines.
const std::string kErrorPrefix = "get name service error,";

std::string Line(std::int64_t code, const std::string& ip, std::uint32_t port) {
  return std::to_string(code) + " " + ip + " " + std::to_string(port) + "\n";
}

Rendered Failed(const vesk_sdk::common::Error& error) {
  return {kErrorPrefix + error.Text() + "\n", kExitLookupFailed};
}

Rendered Negative(std::int64_t code) {
  return {kErrorPrefix + "code:" + std::to_string(code) + "\n", kExitNegativeCode};
}

}  // namespace

Rendered Render(const vesk_sdk::common::Result<ns::ServiceHost>& result) {
  if (!result) return Failed(result.error());
  if (result->code < 0) return Negative(result->code);
  return {Line(result->code, result->ip, result->port), kExitOk};
}

Rendered Render(const vesk_sdk::common::Result<ns::ServiceHostList>& result) {
  if (!result) return Failed(result.error());
  if (result->code < 0) return Negative(result->code);
  Rendered out;
  // A list with no hosts prints nothing and still exits 0.
  for (const auto& h : result->hosts) out.stdout_text += Line(result->code, h.ip, h.port);
  return out;
}

}  // namespace cmd::vesk
