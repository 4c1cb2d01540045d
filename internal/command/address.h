#pragma once
// Which host strings may stand in a command line unquoted.

#include <string_view>

namespace internal::command {

// The one rule for a host as a caller may submit it and as a command line may
// carry it unquoted: an IPv4 or IPv6 address, or a host name of at most 253
// ASCII letters, digits, '.' and '-' that starts with neither '-' nor '.'.
// Such a string is one shell word with no character the shell interprets.
bool IsHostAddress(std::string_view host);

}  // namespace internal::command
