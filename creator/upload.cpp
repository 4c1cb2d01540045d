/*
 * Receives the package upload into a locked temporary file, and removes the files a killed service
 * left behind. Receive drives the multipart reader. Its part callback picks the first file part
 * named by kPkgFormField and has Create make and lock the file. Its content callback hands each
 * chunk of that part to Write, which asks the room check before appending. Every failure goes
 * through Fail, which records the kind and text and unlinks the file. RemoveLeftUploads takes the
 * same flock without waiting.
 */
#include "creator/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace creator {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// Shared by Create's mkostemp template and RemoveLeftUploads' name filter; the two must agree or
// left files are never matched.
constexpr std::string_view kUploadPrefix = "merixd-upload-";

// Deleter so the directory stream is closed on every return of RemoveLeftUploads.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

PkgUpload PkgUpload::Receive(const httplib::Request& req, const httplib::ContentReader& reader, const std::string& dir,
                             const RoomCheck& room) {
  PkgUpload up;
  // Checked before any part is read, so a non-multipart request never creates a file.
  if (!req.is_multipart_form_data()) {
    up.Fail(Failure::kNotMultipart, std::string(kNotMultipartError));
    return up;
  }
  // A null RoomCheck falls back to RoomAt; kept in a local so the content callback can hold it by
  // reference for the whole read.
  const RoomCheck roomAt = room ? room : [](const std::string& at) { return RoomAt(at); };
  bool in_pkg = false;  // the part being read is the package
  bool found = false;
  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        // Only a file part counts (one with a filename): a plain value named
        // "pkg" is not an upload.
        in_pkg = !found && part.name == kPkgFormField && !part.filename.empty();
        // in_pkg is recomputed at each part header, so chunks of later parts, a second "pkg" file
        // part included, are dropped by the content callback.
        if (!in_pkg) return true;
        found = true;
        up.file_.filename = part.filename;
        up.file_.content_type = part.content_type;
        // A false from Create aborts the reader, which then returns false.
        return up.Create(dir);
      },
      [&](const char* data, size_t n) { return !in_pkg || up.Write(data, n, roomAt); });
  // Must precede the read check: a callback that stopped the read has already recorded the more
  // precise failure (kNoRoom, kWrite) instead of kBadBody.
  if (up.failure_ != Failure::kNone) return up;
  if (!read) {
    up.Fail(Failure::kBadBody, std::string(kBadMultipartError));
    return up;
  }
  if (!found) {
    up.Fail(Failure::kNoPkgFile, std::string(kNoPkgFileError));
    return up;
  }
  // A deferred write error can surface only at close; on success the path stays set, so the file
  // lives until the object is destroyed.
  if (up.fd_.Close() != 0) {
    up.Fail(Failure::kWrite,
            fmt::format(fmt::runtime(kSaveUploadError), kit::fsx::PosixError("close", up.file_.path, errno).Text()));
    return up;
  }
  return up;
}

// The file is made and then locked: a starting service that removes left
// files may take it for one in the moment between, and then it is made anew.
bool PkgUpload::Create(const std::string& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path = kit::path::Join({dir, std::string(kUploadPrefix) + "XXXXXX"});
    // mkostemp rewrites the XXXXXX in path's own buffer, so path holds the real name afterwards.
    kit::fsx::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));  // mode 0600
    if (!fd.valid()) {
      Fail(Failure::kWrite,
           fmt::format(fmt::runtime(kSaveUploadError), kit::fsx::PosixError("create", path, errno).Text()));
      return false;
    }
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      // Saved before unlink can overwrite errno.
      const int err = errno;
      ::unlink(path.c_str());
      Fail(Failure::kWrite,
           fmt::format(fmt::runtime(kSaveUploadError), kit::fsx::PosixError("lock", path, err).Text()));
      return false;
    }
    // A link count of 0 means the file was unlinked after creation, for example by
    // RemoveLeftUploads locking it in the gap; fd closes as it leaves scope and a new name is
    // tried.
    if (st.st_nlink == 0) continue;
    fd_ = std::move(fd);
    file_.path = std::move(path);
    dir_ = dir;
    return true;
  }
  Fail(Failure::kWrite, fmt::format(fmt::runtime(kSaveUploadError), "create in " + dir + ": removed at once, 3 times"));
  return false;
}

bool PkgUpload::Write(const char* data, size_t n, const RoomCheck& room) {
  // Asked per chunk, so a disk that fills during a long upload is caught at the next chunk.
  auto left = room(dir_);
  if (!left) {
    Fail(Failure::kWrite, fmt::format(fmt::runtime(kSaveUploadError), left.error().Text()));
    return false;
  }
  // A chunk equal to the room left is still written. Example: 1000 bytes left, 8192 written and a
  // 4096-byte chunk give "8192 bytes written, 4096 more would exceed <reason>".
  if (n > left->bytes) {
    Fail(Failure::kNoRoom,
         fmt::format(fmt::runtime(kSaveUploadError),
                     fmt::format("{} bytes written, {} more would exceed {}", written_, n, left->reason)));
    return false;
  }
  auto written = kit::fsx::WriteAll(fd_.get(), std::string_view(data, n), file_.path);
  if (!written) {
    Fail(Failure::kWrite, fmt::format(fmt::runtime(kSaveUploadError), written.error().Text()));
    return false;
  }
  written_ += n;
  return true;
}

PkgUpload::PkgUpload(PkgUpload&& other) noexcept
    : failure_(other.failure_),
      error_(std::move(other.error_)),
      file_(std::move(other.file_)),
      fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      written_(other.written_) {
  // Keeps the source's destructor from unlinking the file this object now owns.
  other.file_.path.clear();
}

// The file is removed here even after a successful upload; the caller must use it before dropping
// the object.
PkgUpload::~PkgUpload() { RemoveFile(); }

void PkgUpload::Fail(Failure failure, std::string text) {
  failure_ = failure;
  error_ = std::move(text);
  RemoveFile();
}

// Unlinked before the descriptor (and with it the lock) goes, so a starting
// service never sees the file unlocked.
void PkgUpload::RemoveFile() {
  if (!file_.path.empty()) ::unlink(file_.path.c_str());
  file_.path.clear();
  fd_.Reset();
}

Result<std::string> UploadDir() {
  std::error_code ec;
  // The error_code overload, so a bad temporary directory becomes a Result instead of an
  // exception.
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (!ec) return dir.string();
  // The variables the standard library reads, in its order.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // The first of these variables that is set is blamed with its value; if none is set, /tmp is
    // named.
    if (const char* value = std::getenv(name)) return Fail(fmt::format("{}={}: {}", name, value, ec.message()));
  }
  return Fail("/tmp: " + ec.message());
}

Result<std::vector<std::string>> RemoveLeftUploads(const std::string& dir) {
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return Fail(kit::fsx::PosixError("open", dir, errno));
  std::vector<std::string> removed;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string name = entry->d_name;
    if (!name.starts_with(kUploadPrefix)) continue;
    // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps a FIFO of that name from
    // blocking the open; both are then skipped.
    kit::fsx::UniqueFd fd(::openat(::dirfd(d.get()), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Not ours, not a file, or held by a service at work: left alone.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Fails at once on a file a live PkgUpload holds; the lock taken here is kept through the
    // unlink and dropped as fd leaves scope.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A failed unlink is not reported; only the paths actually removed are returned.
    if (::unlinkat(::dirfd(d.get()), name.c_str(), 0) == 0) removed.push_back(kit::path::Join({dir, name}));
  }
  return removed;
}

}  // namespace creator
