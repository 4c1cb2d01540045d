#pragma once
// Small text helpers for reading command output. Pure functions; safe from any
// thread.

#include <string>
#include <string_view>

namespace internal::command {

// The text without leading and trailing white space (how command outputs such
// as a digest or a host name are read).
std::string TrimSpace(std::string_view s);

}  // namespace internal::command
