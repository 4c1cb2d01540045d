/*
 * Accepts anything inet_pton parses as IPv4 or IPv6 first; otherwise the string must pass a
 * character whitelist for host names.
 */
#include "internal/command/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace internal::command {

bool IsHostAddress(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  const std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  // An IPv6 literal passes here despite its ':', which the whitelist below would reject.
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1) return true;
  if (host.front() == '-' || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

}  // namespace internal::command
