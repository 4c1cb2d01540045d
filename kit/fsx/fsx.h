#pragma once
// Small file-system helpers shared by every package: whole-file reads and
// atomic writes with an explicit mode, with errno and the file name in the error.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "kit/gerr/error.h"

namespace kit::fsx {

// "<what> <path>: <strerror(errno)>"
kit::gerr::Error PosixError(std::string_view what, std::string_view path, int err);

kit::gerr::Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR; false with
// errno set on failure.
bool WriteAll(int fd, std::string_view data);

// Writes `content` to a temporary file beside `path`, sets `mode` (umask does
// not apply), syncs it and renames it over `path`: readers see the old or the
// new content, never a part, and a wider mode of an earlier file never survives.
kit::gerr::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Creates the directory and its parents; each directory created gets `mode`.
kit::gerr::Result<void> MakeDirs(const std::string& path, mode_t mode);

}  // namespace kit::fsx
