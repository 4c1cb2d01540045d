#pragma once
// Which host strings may stand in a command line unquoted.

#include <string_view>

namespace internal::command {

// True for an IPv4 or IPv6 address, or a host name made of letters, digits,
// '.' and '-' that does not start with '-'. Such a string is one shell word
// with no character the shell interprets.
bool IsHostAddress(std::string_view host);

}  // namespace internal::command
