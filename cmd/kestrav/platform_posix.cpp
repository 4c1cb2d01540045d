/*
 * Linux platform hooks: the program's path comes from /proc/self/exe, the console needs no set-up,
 * and options take the dash form only.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "cmd/kestrav/platform.h"
#include "kit/fsx/fsx.h"

namespace cmd::kestrav::platform {

kit::gerr::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return kit::gerr::Fail(kit::fsx::PosixError("readlink", "/proc/self/exe", errno));
  // A result that fills the whole buffer may have been cut short, because readlink truncates
  // without saying so.
  if (static_cast<size_t>(n) == sizeof buf) return kit::gerr::Fail("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

void SetupConsole() {}

bool WindowsStyleOptions() { return false; }

}  // namespace cmd::kestrav::platform
