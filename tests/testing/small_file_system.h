#pragma once
// A small file system of a test's own: a tmpfs of `size` ("1m", "4m") mounted
// at `dir` in a mount namespace of the test process, unmounted when the
// object goes. Needs root; without it error() says why, and the test says
// NOT RUN (or fails when CI is set) through MOUNT_OR_NOT_RUN.

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace tests::testing {

class SmallFileSystem {
 public:
  SmallFileSystem(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty when mounted.
  const std::string& error() const { return error_; }
  uint64_t Free() const {
    struct statvfs v {};
    ::statvfs(dir_.c_str(), &v);
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  }

 private:
  std::string dir_;
  std::string error_;
};

}  // namespace tests::testing

#define MOUNT_OR_NOT_RUN(small)                                                                                 \
  if (!(small).error().empty()) {                                                                               \
    if (std::getenv("CI") != nullptr) FAIL() << "cannot mount a small tmpfs (needs root): " << (small).error(); \
    GTEST_SKIP() << "NOT RUN: cannot mount a small tmpfs (needs root): " << (small).error();                    \
  }
