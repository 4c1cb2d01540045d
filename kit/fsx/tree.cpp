/*
 * Copies, moves and removes local trees. CopyTree hands the top entry to TreeCopy::Entry, which
 * stats it and dispatches to Dir, File or Link, with Dir recursing over ListDir's sorted names.
 * Files are filled into an mkostemp temporary and renamed over their target. Move tries rename(2)
 * first, and only on EXDEV falls back to CopyInPlace, which builds a whole directory under an
 * mkdtemp name before a single rename, and then removes the source.
 */
#include "kit/fsx/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace kit::fsx {

using kit::gerr::Error;
using kit::gerr::Result;

namespace {

constexpr size_t kCopyChunk = 1 << 20;

std::unexpected<Error> Failed(std::string_view what, std::string_view path, int err) {
  return std::unexpected(PosixError(what, path, err));
}

// `name` in `dir`, joined as std::filesystem joins them (`dir` kept as it
// is written, so errors name paths the way the caller wrote them).
std::string Child(const std::string& dir, const std::string& name) {
  // Example: ("d/", "x") and ("d", "x") both give "d/x"; ("", "x") gives "x".
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class TreeCopy {
 public:
  explicit TreeCopy(const CopyOptions& options) : options_(options) {}

  Result<void> Entry(const std::string& from, const std::string& to, bool top) const {
    struct stat st {};
    // Only the top entry may be followed, and only without keepLinks; every entry below is
    // lstat'ed, so a link inside the tree is seen as a link and refused unless links are kept.
    const bool follow = top && !options_.keepLinks;
    if ((follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st)) != 0) return Failed("stat", from, errno);
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) return Dir(from, to, mode);
    if (S_ISREG(st.st_mode)) return File(from, to, mode, follow);
    if (S_ISLNK(st.st_mode) && options_.keepLinks) return Link(from, to);
    if (options_.refuse) return std::unexpected(options_.refuse(from, S_ISLNK(st.st_mode)));
    return std::unexpected(Error(from + ": not a directory or regular file"));
  }

  // `to` made with `mode` once it is filled (a mode without the owner's
  // write bit would keep it from being filled), or filled as it is.
  Result<void> Dir(const std::string& from, const std::string& to, mode_t mode) const {
    // A directory already at `to` (EEXIST, and stat reports a directory, following a link) is
    // filled; anything else there fails with mkdir's own errno.
    bool made = ::mkdir(to.c_str(), 0700) == 0;
    if (!made) {
      const int err = errno;
      struct stat there {};
      if (err != EEXIST || ::stat(to.c_str(), &there) != 0 || !S_ISDIR(there.st_mode)) {
        return Failed("mkdir", to, err);
      }
    }
    auto names = ListDir(from);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      if (auto copied = Entry(Child(from, name), Child(to, name), false); !copied) return copied;
    }
    if (made && ::chmod(to.c_str(), mode) != 0) return Failed("chmod", to, errno);
    return {};
  }

  // Written by hand, so that a full disk is named as such (std::filesystem
  // reports a short copy as an I/O error).
  static Result<void> File(const std::string& from, const std::string& to, mode_t mode, bool follow) {
    // When not following, O_NOFOLLOW makes open fail if `from` was replaced by a link after the
    // lstat.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!in.valid()) return Failed("open", from, errno);
    std::string tmp = TempTemplate(to);
    // The temporary sits beside `to`, so the rename replaces `to` in one step and a reader never
    // sees a partial file.
    UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!out.valid()) return Failed("create", to, errno);
    auto written = Fill(in.get(), from, out.get(), to);
    if (written && ::fchmod(out.get(), mode) != 0) written = Failed("chmod", to, errno);
    if (written && out.Close() != 0) written = Failed("close", to, errno);
    if (written && ::rename(tmp.c_str(), to.c_str()) != 0) written = Failed("rename " + tmp, to, errno);
    if (!written) ::unlink(tmp.c_str());
    return written;
  }

  static Result<void> Fill(int in, const std::string& from, int out, const std::string& to) {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      auto n = Read(in, buf.data(), buf.size(), from);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (auto w = WriteAll(out, std::string_view(buf.data(), *n), to); !w) return w;
    }
  }

  // The link `from` made again at `to`, replacing a file or link there.
  static Result<void> Link(const std::string& from, const std::string& to) {
    // readlink neither terminates the text nor reports truncation, so the buffer is PATH_MAX bytes
    // and is trimmed to the returned count.
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return Failed("readlink", from, errno);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) == 0) return {};
    if (errno != EEXIST) return Failed("symlink", to, errno);
    struct stat there {};
    // A directory at `to` is never removed to make room; a file or a link (lstat does not follow
    // it) is unlinked and the link is made again.
    if (::lstat(to.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return Failed("symlink", to, EEXIST);
    if (::unlink(to.c_str()) != 0) return Failed("remove", to, errno);
    if (::symlink(target.c_str(), to.c_str()) != 0) return Failed("symlink", to, errno);
    return {};
  }

 private:
  // A reference: each TreeCopy is a temporary inside one call, so the options outlive it.
  const CopyOptions& options_;
};

// A copy of `from` under a new name beside `to`, then renamed to `to`.
Result<void> CopyInPlace(const std::string& from, const std::string& to, const CopyOptions& options) {
  struct stat st {};
  // Stats the entry the way Entry stats its top entry, so the same kind decides whether a
  // temporary directory is made.
  const int got = options.keepLinks ? ::lstat(from.c_str(), &st) : ::stat(from.c_str(), &st);
  if (got != 0) return Failed("stat", from, errno);
  // A file is written beside its target by the copy itself.
  if (!S_ISDIR(st.st_mode)) return TreeCopy(options).Entry(from, to, true);
  std::string tmp = TempTemplate(to);
  // mkdtemp makes the directory 0700; Entry then finds it existing and fills it without chmod, so
  // the source mode is applied after filling.
  if (::mkdtemp(tmp.data()) == nullptr) return Failed("mkdir", tmp, errno);
  auto copied = TreeCopy(options).Entry(from, tmp, true);
  if (copied && ::chmod(tmp.c_str(), st.st_mode & 07777) != 0) copied = Failed("chmod", tmp, errno);
  // rename(2) replaces `to` only when `to` is absent or an empty directory; on any failure the
  // half-made temporary tree is removed.
  if (copied && ::rename(tmp.c_str(), to.c_str()) != 0) copied = Failed("rename " + tmp, to, errno);
  if (!copied) (void)RemoveAll(tmp);
  return copied;
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Failed("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Failed("read", dir, errno);
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> CopyTree(const std::string& from, const std::string& to, const CopyOptions& options) {
  return TreeCopy(options).Entry(from, to, true);
}

Result<void> Move(const std::string& from, const std::string& to, const CopyOptions& options) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return Failed("rename " + from, to, errno);
  if (auto copied = CopyInPlace(from, to, options); !copied) return copied;
  // The source is removed only after the copy is in place; a failed removal leaves both paths.
  return RemoveAll(from);
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  // remove_all treats a missing path as nothing to remove; for system failures, ec carries errno's
  // value.
  std::filesystem::remove_all(path, ec);
  if (ec) return Failed("remove", path, ec.value());
  return {};
}

}  // namespace kit::fsx
