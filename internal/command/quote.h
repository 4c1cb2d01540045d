#pragma once
// Quoting a value as one shell word: the one way values enter a command line.
// A pure function; safe from any thread.

#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace internal::command {

// The value as one shell word that the shell passes on unchanged: left as it
// is when it consists only of characters the shell never interprets
// (letters, digits and @%+:,./_-) and does not start with "-", otherwise
// wrapped in single quotes with every ' written as '\''. The empty value
// becomes ''. A value holding "=" is always quoted, so that at the start of a
// command it is never read as a variable assignment; one starting with "-" is
// quoted too, which marks it as data for a reader of the line (the program
// still sees "-": a name that may start with "-" goes after "--").
//
// A NUL byte cannot be part of a shell word (the shell, and every C string on
// the way, cuts the line there). It is kept in the result, and CheckLine
// refuses the whole line: every runner of command lines calls it.
// Every value placed into a command line goes through this function.
std::string ShellQuote(std::string_view value);

// Refuses a command line (or one argument of a program) that holds a NUL byte.
kit::gerr::Result<void> CheckLine(std::string_view line);

}  // namespace internal::command
