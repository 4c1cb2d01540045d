/*
 * Writes in a loop until text is used up, retrying on EINTR and going on after partial writes; any
 * other error stops it.
 */
#include "vesk_sdk/common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vesk_sdk::common {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vesk_sdk::common
