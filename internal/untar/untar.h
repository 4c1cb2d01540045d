#pragma once
// Unpacking of a gzip-compressed tar stream into a directory.
//
// Only directories and regular files are written. Names must stay inside the
// directory: not empty, no backslash, not absolute, no ".." element. Links,
// devices, pipes and sockets fail the call. Files get their permission bits
// without set-user-ID, set-group-ID and sticky bits (the umask applies) and
// their modification time, never later than the start of the call. The first
// failure ends the call; what was written before it stays. One summary line
// goes to standard error.

#include <istream>
#include <string>

#include "kit/gerr/error.h"

namespace internal::untar {

kit::gerr::Result<void> Untar(std::istream& in, const std::string& dir);

// `s` as a double-quoted literal with escapes (invalid UTF-8 as \x..).
std::string Quote(std::string_view s);

// The symbolic form of a file mode: type letters, then nine permission
// letters ("Lrwxrwxrwx", "-rw-r--r--", "Dcrw-------").
std::string ModeString(unsigned int mode);

}  // namespace internal::untar
