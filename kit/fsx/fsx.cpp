/*
 * Wraps POSIX file calls so that each failure becomes a kit::gerr error built by PosixError,
 * naming the operation and the path. Read and WriteAll hold the EINTR and short-write loops that
 * ReadAll, ReadFile, WriteFileAtomic and the tree copies build on. WriteFileAtomic and the copies
 * create temporaries named by TempTemplate, and RemoveTempLeftovers finds what a crash left by the
 * same fixed-length tail. MakeDirs, ResolvedPath and CheckRemovableDir clean their paths lexically
 * with kit::path::Clean first.
 */
#include "kit/fsx/fsx.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/fsx/tree.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace kit::fsx {
kit::gerr::Error PosixError(std::string_view what, std::string_view path, int err) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return kit::gerr::Error(std::move(text));
}

kit::gerr::Result<size_t> Read(int fd, char* buf, size_t size, std::string_view path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(PosixError("read", path, errno));
  }
}

kit::gerr::Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = Read(fd, buf, sizeof buf, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

kit::gerr::Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first because building the error calls strerror and allocates, and either
      // may change it.
      const int err = errno;
      auto failed = std::unexpected(PosixError("write", path, err));
      errno = err;  // callers that report errno themselves still see the write's
      return failed;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

kit::gerr::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PosixError("open", path, errno));
  return ReadAll(fd.get(), path);
}

namespace {

constexpr std::string_view kTempInfix = ".tmp.";
constexpr size_t kTempSuffixSize = 6;  // mkstemp's XXXXXX

// The mode a rewrite of `path` gets: `mode`, less the group and other bits
// that the file in place does not have.
mode_t ReplacementMode(const std::string& path, mode_t mode) {
  struct stat st {};
  // With no file in place, or nothing stat can read, the new file takes `mode` unchanged.
  if (::stat(path.c_str(), &st) != 0) return mode;
  // Worked example: mode 0644 over a file of 0600 gives mask 0700, so 0600; over a file of 0640
  // the mask is 0740, so 0640. Bits above 0777 in `mode`, such as setuid, always pass.
  return mode & (0700 | (st.st_mode & 077) | (mode & ~0777));
}

// Creates each prefix of the cleaned path in turn: "/a/b" gives "" (skipped), then "/a", then
// "/a/b". The loop ends once pos passes the end after the last element.
kit::gerr::Result<void> MakeDirsWith(const std::string& path, mode_t mode, bool masked) {
  // An empty name is a missing setting, not the working directory.
  if (path.empty()) return std::unexpected(PosixError("mkdir", path, ENOENT));
  std::string clean = kit::path::Clean(path);
  std::string prefix;
  size_t pos = 0;
  while (pos <= clean.size()) {
    size_t slash = clean.find('/', pos);
    if (slash == std::string::npos) slash = clean.size();
    prefix = clean.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir(2) applies the umask, so for MakeDirs chmod sets the unmasked mode.
      if (!masked) ::chmod(prefix.c_str(), mode);
    } else if (errno != EEXIST) {
      return std::unexpected(PosixError("mkdir", prefix, errno));
    } else {
      // An existing prefix must be a directory (stat follows a link to one); anything else fails
      // as ENOTDIR, naming that prefix.
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(PosixError("mkdir", prefix, ENOTDIR));
    }
  }
  return {};
}

}  // namespace

// File systems that cannot sync a directory (EINVAL) have nothing to make
// durable this way.
kit::gerr::Result<void> SyncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PosixError("open", path, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(PosixError("sync", path, errno));
  return {};
}

kit::gerr::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmpl = TempTemplate(path);
  // mkstemp replaces the six X's and creates the file in the same directory as `path`, so
  // rename(2) can later replace `path` in one step.
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) return std::unexpected(PosixError("create", tmpl, errno));
  // Captures errno before unlink can overwrite it, removes the temporary and names the temporary
  // in the error.
  auto fail = [&](std::string_view what) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(PosixError(what, tmpl, err));
  };
  // fchmod is not subject to the umask, so the file gets exactly ReplacementMode's bits.
  if (::fchmod(fd.get(), ReplacementMode(path, mode)) != 0) return fail("chmod");
  if (auto written = WriteAll(fd.get(), content, tmpl); !written) {
    ::unlink(tmpl.c_str());
    return written;
  }
  // Syncing before the rename keeps `path` from ever naming a file whose data is not yet on disk.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.Close() != 0) return fail("close");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename");
  // Syncing the parent makes the rename itself durable; if this fails, `path` already holds the
  // new content.
  return SyncDir(kit::path::Dir(path));
}

std::string TempTemplate(const std::string& path) {
  return path + std::string(kTempInfix) + std::string(kTempSuffixSize, 'X');
}

bool IsTempOf(std::string_view name, std::string_view base) {
  return name.size() == base.size() + kTempInfix.size() + kTempSuffixSize && name.starts_with(base) &&
         name.substr(base.size(), kTempInfix.size()) == kTempInfix;
}

kit::gerr::Result<std::vector<std::string>> RemoveTempLeftovers(const std::string& dir,
                                                                const std::set<std::string>& bases) {
  std::vector<std::string> removed;
  if (bases.empty()) return removed;
  auto names = ListDir(dir);
  if (!names) {
    struct stat st {};
    // A failed listing counts as "no leftovers" only when the directory does not exist.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return removed;
    return std::unexpected(names.error());
  }
  // Strips the 11-byte ".tmp.XXXXXX" tail to get the candidate base, so each name costs one set
  // lookup however many bases there are; a name of 11 bytes or fewer cannot be a temporary.
  const size_t tail = kTempInfix.size() + kTempSuffixSize;
  for (const std::string& name : *names) {
    if (name.size() <= tail) continue;
    const std::string base = name.substr(0, name.size() - tail);
    if (!bases.contains(base) || !IsTempOf(name, base)) continue;
    std::string path = kit::path::Join({dir, name});
    // RemoveAll also takes the directories that CopyInPlace makes with mkdtemp.
    if (auto gone = RemoveAll(path); !gone) return std::unexpected(gone.error());
    removed.push_back(std::move(path));
  }
  return removed;
}

kit::gerr::Result<void> RemoveAtomicLeftovers(const std::string& path) {
  auto removed = RemoveTempLeftovers(kit::path::Dir(path), {kit::path::Base(path)});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

kit::gerr::Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(PosixError("rename " + from, to, errno));
  return {};
}

kit::gerr::Result<bool> Exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // These errno values mean that the kernel or the file system offers no RENAME_EXCHANGE, so
  // nothing was swapped.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  return std::unexpected(PosixError("exchange " + a, b, errno));
}

kit::gerr::Result<void> MakeDirs(const std::string& path, mode_t mode) { return MakeDirsWith(path, mode, false); }

kit::gerr::Result<void> MakeDirsMasked(const std::string& path, mode_t mode) { return MakeDirsWith(path, mode, true); }

std::string ResolvedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path clean = kit::path::Clean(path);
  fs::path abs = fs::absolute(clean, ec);
  if (ec) return clean.string();
  fs::path resolved = fs::weakly_canonical(abs, ec);
  // weakly_canonical resolves links over the leading part that exists; if it fails, the lexically
  // normalised absolute path is used instead.
  return ec ? abs.lexically_normal().string() : resolved.string();
}

kit::gerr::Result<void> CheckRemovableDir(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return kit::gerr::Fail("empty");
  const std::string shown = kit::path::Clean(dir);
  const fs::path resolved = ResolvedPath(dir);
  // The comparison is made after resolution, so a path such as "/a/.." also counts as the root.
  if (resolved == resolved.root_path()) return kit::gerr::Fail(shown + " is the root directory");
  std::error_code ec;
  const fs::path wd = fs::weakly_canonical(fs::current_path(ec), ec);
  if (ec) return kit::gerr::Fail("working directory unknown: " + ec.message());
  // `resolved` is the working directory or an ancestor of it when the working
  // directory starts with all of its elements.
  if (std::mismatch(resolved.begin(), resolved.end(), wd.begin(), wd.end()).first == resolved.end()) {
    return kit::gerr::Fail(shown + " is the working directory or one of its parents");
  }
  return {};
}

}  // namespace kit::fsx
