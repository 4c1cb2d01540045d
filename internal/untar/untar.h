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

#include <cstdint>
#include <istream>
#include <limits>
#include <string>

#include "kit/gerr/error.h"

namespace internal::untar {

// Bounds on what one archive unpacks to, checked at each entry's header
// before anything of it is written: an entry that would take the count of
// entries or the total of the file sizes past its bound fails the call.
struct Limits {
  uint64_t maxEntries = std::numeric_limits<uint64_t>::max();
  uint64_t maxBytes = std::numeric_limits<uint64_t>::max();
  // Why maxBytes is what it is, appended to its error.
  std::string maxBytesReason = {};
};

kit::gerr::Result<void> Untar(std::istream& in, const std::string& dir, const Limits& limits = {});

// `s` as a double-quoted literal with escapes (invalid UTF-8 as \x..).
std::string Quote(std::string_view s);

// The symbolic form of a file mode: type letters, then nine permission
// letters ("Lrwxrwxrwx", "-rw-r--r--", "Dcrw-------").
std::string ModeString(unsigned int mode);

}  // namespace internal::untar
