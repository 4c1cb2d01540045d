#pragma once
// The free-space rule of what merixd writes from a client's bytes (an offline
// package's unpacked files, an uploaded package): a file system takes them
// only as far as its free space less a margin, 1/20 of its size and at most
// 1 GiB, so that a package never fills the disk the service and the system
// run on. Stateless; safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "kit/gerr/error.h"

namespace creator {

// Room on the file system that holds a path (or its nearest existing
// parent): its free bytes less the margin.
struct Room {
  dev_t device = 0;
  uint64_t bytes = 0;
  std::string reason;  // "the free space of the file system of <dir> (N bytes) less M bytes kept free"
};

kit::gerr::Result<Room> RoomAt(const std::filesystem::path& path);

}  // namespace creator
