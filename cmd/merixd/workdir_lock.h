#pragma once
// One merixd per working directory. Every relative path of the configuration
// (data/, logs/, static/, conf/) and the offline intake's journal count from
// the working directory, so two services started from one root would write
// the same state files and repair each other's intake. The first thing a
// start does, before it reads or makes anything there, is to take an
// exclusive flock(2) on the directory itself: nothing is created for the
// lock, and the kernel releases it when the process ends, however it ends.
//
// The lock lives as long as its WorkDirLock. Its descriptor is close-on-exec,
// so the commands the service runs never hold it after the service is gone.
// A WorkDirLock belongs to the thread that starts the service.

#include <sys/types.h>

#include <optional>
#include <string>

#include "kit/fsx/unique_fd.h"
#include "kit/gerr/error.h"

namespace cmd::merixd {

class WorkDirLock {
 public:
  // Locks `dir` (the working directory: "."), without waiting. Held by
  // another process: "a merixd already runs from <dir> (PID <pid>); stop it
  // before starting another from this root", the PID left out where the
  // system does not show it.
  static kit::gerr::Result<WorkDirLock> Take(const std::string& dir);

 private:
  explicit WorkDirLock(kit::fsx::UniqueFd fd) : fd_(std::move(fd)) {}
  kit::fsx::UniqueFd fd_;
};

// The PID of the process holding an flock on the file of device `dev` and
// inode `ino`, read from the kernel's list of locks (/proc/locks); nothing
// when it is not listed or shows no PID of this PID namespace.
std::optional<pid_t> FlockHolder(dev_t dev, ino_t ino);

}  // namespace cmd::merixd
