/*
 * Takes the exclusive, non-waiting flock on the working directory. When another process holds it,
 * the holder's PID is looked up in /proc/locks for the error text. Take opens the directory,
 * retries flock when a signal interrupts it, and on contention passes the directory's device and
 * inode to FlockHolder.
 */
#include "cmd/merixd/workdir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "kit/fsx/fsx.h"

namespace cmd::merixd {

kit::gerr::Result<WorkDirLock> WorkDirLock::Take(const std::string& dir) {
  kit::fsx::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return kit::gerr::Fail(kit::fsx::PosixError("open", dir, errno));
  int rc;
  // A signal can interrupt flock before it decides, so EINTR retries instead of being reported.
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return WorkDirLock(std::move(fd));
  // Only EWOULDBLOCK means another holder; any other failure is reported as a lock error.
  if (errno != EWOULDBLOCK) return kit::gerr::Fail(kit::fsx::PosixError("lock", dir, errno));
  struct stat st {};
  std::optional<pid_t> holder;
  if (::fstat(fd.get(), &st) == 0) holder = FlockHolder(st.st_dev, st.st_ino);
  return kit::gerr::Fail("a merixd already runs from " + dir +
                         (holder ? " (PID " + std::to_string(*holder) + ")" : std::string()) +
                         "; stop it before starting another from this root");
}

std::optional<pid_t> FlockHolder(dev_t dev, ino_t ino) {
  auto table = kit::fsx::ReadFile("/proc/locks");
  if (!table) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1312 0 EOF"; a waiting lock has
  // "->" after the number and is skipped.
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    // A waiting entry has "->" as its second field, so it fails this FLOCK test and is skipped.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device is hex major:minor and the inode is decimal: "08:02:1312" gives major 8, minor 2,
    // inode 1312.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(dev) && minor == ::minor(dev) && inode == ino && pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

}  // namespace cmd::merixd
