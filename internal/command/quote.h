#pragma once
// Quoting a value as one shell word: the one way values enter a command line.
// A pure function; safe from any thread.

#include <string>
#include <string_view>

namespace internal::command {

// The value as one shell word that the shell passes on unchanged: left as it
// is when it consists only of characters the shell never interprets
// (letters, digits and @%+=:,./_-), otherwise wrapped in single quotes with
// every ' written as '\''. The empty value becomes ''.
// Every value placed into a command line goes through this function.
std::string ShellQuote(std::string_view value);

}  // namespace internal::command
