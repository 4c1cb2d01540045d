/*
 * Computes how many bytes may still be written to the file system that holds a path. It walks up
 * to the nearest existing ancestor, reads statvfs and stat for it, and subtracts a margin from the
 * space available to unprivileged users. The Room carries the device id and a text stating the
 * figures used.
 */
#include "creator/room.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kit/fsx/fsx.h"

namespace creator {

namespace fs = std::filesystem;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// The free space an intake leaves on each file system it writes: 1/20 of
// the file system, at most 1 GiB.
uint64_t UnpackMargin(uint64_t fileSystemBytes) {
  constexpr uint64_t kMaxMargin = uint64_t{1} << 30;
  // For example, a 100 GiB file system gives 5 GiB, which is capped to 1 GiB, while a 10 GiB one
  // gives 512 MiB.
  return std::min(fileSystemBytes / 20, kMaxMargin);
}

}  // namespace

Result<Room> RoomAt(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return Fail("free space of " + path.string() + ": " + ec.message());
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs vfs {};
  struct stat st {};
  if (::statvfs(at.c_str(), &vfs) != 0 || ::stat(at.c_str(), &st) != 0) {
    return Fail(kit::fsx::PosixError("free space of", at.string(), errno));
  }
  const uint64_t size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t margin = UnpackMargin(size);
  // When the margin exceeds the available bytes, the room is 0 rather than a wrapped unsigned
  // difference.
  return Room{st.st_dev, avail > margin ? avail - margin : 0,
              fmt::format("the free space of the file system of {} ({} bytes) less {} bytes kept free", at.string(),
                          avail, margin)};
}

}  // namespace creator
