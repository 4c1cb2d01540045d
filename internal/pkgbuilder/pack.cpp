/*
 * Streams a directory tree into a restricted-pax tar through libarchive, whose write callback
 * feeds a ParallelGzip that writes to the file descriptor. PackDir creates the file exclusively,
 * Pack sets up the archive and the compressor, and Packer walks the tree recursively, writing each
 * entry's header and then its bytes through one reused 1 MiB buffer. A failure from lstat, open,
 * read, libarchive or the compressor ends the walk, and PackDir then removes the partial file. The
 * archive is closed before Finish so that libarchive's last bytes reach the compressor ahead of
 * the gzip trailer.
 */
#include "internal/pkgbuilder/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/pkgbuilder/parallel_gzip.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace internal::pkgbuilder {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

constexpr size_t kChunk = 1 << 20;  // read from a file at a time
// The archive is the builder's to hand on: it carries the organisation's
// packages, which nobody else on the building machine needs to read.
constexpr mode_t kArchiveMode = 0600;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// This is libarchive's write callback: it either accepts all n bytes or returns -1 with EIO
// recorded, so that archive_error_string names the compressor.
la_ssize_t WriteCallback(archive* a, void* client, const void* buf, size_t n) {
  if (!static_cast<ParallelGzip*>(client)->Write(static_cast<const char*>(buf), n)) {
    archive_set_error(a, EIO, "gzip compressor failed");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

class Packer {
 public:
  explicit Packer(archive* a) : a_(a), buf_(kChunk) {}

  // `path` on disk, `name` in the archive.
  Result<void> Add(const std::string& path, const std::string& name) {
    struct stat st;
    // lstat rather than stat, so a symbolic link is seen as itself and refused below instead of
    // followed.
    if (::lstat(path.c_str(), &st) != 0) return Fail(kit::fsx::PosixError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      // A directory's header comes before its children, and its name gets a trailing "/".
      if (auto r = Header(st, name + "/", path); !r) return r;
      auto names = List(path);
      if (!names) return Fail(names.error());
      for (const auto& child : *names) {
        // The on-disk path and the archive name grow together: "/s/pkg" stored as "pkg" gives
        // "/s/pkg/conf" stored as "pkg/conf".
        if (auto r = Add(path + "/" + child, name + "/" + child); !r) return r;
      }
      return {};
    }
    if (S_ISREG(st.st_mode)) return File(st, path, name);
    const char* kind = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory or regular file";
    return Fail(path + " is " + kind + ": an offline package holds only directories and regular files");
  }

 private:
  static Result<std::vector<std::string>> List(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return Fail(kit::fsx::PosixError("opendir", dir, errno));
    std::vector<std::string> names;
    // errno is cleared because readdir returns null both at the end of the listing and on an
    // error, and only a set errno tells the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return Fail(kit::fsx::PosixError("readdir", dir, errno));
    // Sorting by bytes makes the entry order independent of the order the filesystem lists names
    // in.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> Header(const struct stat& st, const std::string& name, const std::string& path) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    // Masks off the file-type bits and keeps the permission, setuid, setgid and sticky bits.
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Error("write header of " + path);
    return {};
  }

  Result<void> File(const struct stat& st, const std::string& path, const std::string& name) {
    // O_NOFOLLOW makes open fail if the path has become a symbolic link since the lstat.
    kit::fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return Fail(kit::fsx::PosixError("open", path, errno));
    // The header's size is the one the stat saw; a file that changes while
    // it is packed fails instead of writing a short or long entry.
    if (auto r = Header(st, name, path); !r) return r;
    off_t left = st.st_size;
    while (left > 0) {
      // Each read asks for no more than the bytes still owed, so nothing past the stat size is
      // read. A 2.5 MiB file takes reads of 1, 1 and 0.5 MiB.
      auto n = kit::fsx::Read(fd.get(), buf_.data(), std::min<size_t>(buf_.size(), static_cast<size_t>(left)), path);
      if (!n) return std::unexpected(n.error());
      // A zero-byte read before the size is reached means the file ended early, and the entry
      // would be shorter than its header states.
      if (*n == 0) return Fail(path + ": file shrank while it was packed");
      if (archive_write_data(a_, buf_.data(), *n) != static_cast<la_ssize_t>(*n)) return Error("write data of " + path);
      left -= static_cast<off_t>(*n);
    }
    return {};
  }

  Result<void> Error(const std::string& what) {
    const char* why = archive_error_string(a_);
    // libarchive may have no message for the failure, so a generic one is used instead.
    return Fail(what + ": " + (why ? why : "archive error"));
  }

  archive* a_;
  std::vector<char> buf_;
};

Result<void> Pack(int fd, const std::string& dir) {
  // gz is declared before the archive so that it is destroyed after it, because the archive's
  // callback points at gz.
  ParallelGzip gz(fd);
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return Fail("archive_write_new failed");
  // No libarchive filter is added: compression happens in ParallelGzip through the callback.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &gz, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return Fail(std::string("open archive: ") + (why ? why : "archive error"));
  }
  Packer packer(a.get());
  // The top entry is named after the directory's base name, which makes every entry name relative.
  if (auto r = packer.Add(dir, kit::path::Base(dir)); !r) return r;
  // Closing the archive writes the tar's end blocks through the callback, so it must come before
  // gz.Finish, which writes the last block and the trailer.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return Fail(std::string("close archive: ") + (why ? why : "archive error"));
  }
  return gz.Finish();
}

}  // namespace

Result<void> PackDir(const std::string& dir, const std::string& archivePath) {
  // O_EXCL refuses an existing file, and mode 0600 applies only when the file is created, narrowed
  // by the umask.
  kit::fsx::UniqueFd fd(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kArchiveMode));
  if (!fd.valid()) return Fail(kit::fsx::PosixError("create", archivePath, errno));
  Result<void> r = Pack(fd.get(), kit::path::Clean(dir));
  // A close error replaces the result only when packing succeeded, so the first failure is the one
  // reported.
  if (fd.Close() != 0 && r) r = Fail(kit::fsx::PosixError("close", archivePath, errno));
  // Any failure removes the file, which O_EXCL ensures was created by this call.
  if (!r) ::unlink(archivePath.c_str());
  return r;
}

}  // namespace internal::pkgbuilder
