/*
 * IsPlain checks each byte against the characters the shell leaves alone; one byte outside that
 * set makes ShellQuote quote the whole value. CheckLine only scans for NUL.
 */
#include "internal/command/quote.h"

#include <algorithm>

namespace internal::command {
namespace {

bool IsPlain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  if (!value.empty() && value.front() != '-' && std::all_of(value.begin(), value.end(), IsPlain)) {
    return std::string(value);
  }
  std::string out = "'";
  for (char c : value) {
    // Nothing escapes inside single quotes, so a quote closes the word, adds an escaped quote and
    // reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

kit::gerr::Result<void> CheckLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return kit::gerr::Fail("a command line holds a NUL byte; a value with NUL cannot be passed to a command");
  }
  return {};
}

}  // namespace internal::command
