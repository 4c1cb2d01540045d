#include "internal/pkgbuilder/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace internal::pkgbuilder {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

constexpr size_t kChunk = 1 << 20;
// The archive is the builder's to hand on: it carries the organisation's
// packages, which nobody else on the building machine needs to read.
constexpr mode_t kArchiveMode = 0600;
constexpr size_t kMaxQueued = 8;  // chunks waiting for the compressor

// Compresses what it is given into a gzip stream on `fd`, on its own thread.
// Push and Finish are called from one thread; the compressor is the other.
class GzipWriter {
 public:
  explicit GzipWriter(int fd) : fd_(fd) {
    current_.reserve(kChunk);
    thread_ = std::thread([this] { Run(); });
  }
  ~GzipWriter() {
    if (thread_.joinable()) {
      Close();
      thread_.join();
    }
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // False once the compressor has failed (Finish then tells why).
  bool Write(const char* data, size_t n) {
    while (n > 0) {
      size_t take = std::min(n, kChunk - current_.size());
      current_.append(data, take);
      data += take;
      n -= take;
      if (current_.size() == kChunk && !Hand()) return false;
    }
    return true;
  }

  // Ends the stream and waits for the compressor.
  Result<void> Finish() {
    bool ok = current_.empty() || Hand();
    Close();
    thread_.join();
    if (!ok || !error_.empty()) return Fail(error_.empty() ? "gzip: compressor stopped" : error_);
    return {};
  }

 private:
  bool Hand() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kMaxQueued || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(current_));
    current_ = std::string();
    current_.reserve(kChunk);
    cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void Run() {
    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      SetFailed("gzip: cannot start the compressor");
      return;
    }
    std::vector<unsigned char> out(kChunk + kChunk / 8);
    for (;;) {
      std::string chunk;
      bool last = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (!queue_.empty()) {
          chunk = std::move(queue_.front());
          queue_.pop_front();
          cv_.notify_all();
        }
        last = queue_.empty() && closed_;
      }
      z.next_in = reinterpret_cast<unsigned char*>(chunk.data());
      z.avail_in = static_cast<uInt>(chunk.size());
      int rc;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
          deflateEnd(&z);
          SetFailed("gzip: deflate failed");
          return;
        }
        std::string_view produced(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        if (auto written = kit::fsx::WriteAll(fd_, produced, "archive"); !written) {
          deflateEnd(&z);
          SetFailed(written.error().Text());
          return;
        }
      } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
      if (last) break;
    }
    deflateEnd(&z);
  }

  void SetFailed(std::string why) {
    std::lock_guard lock(mu_);
    failed_ = true;
    error_ = std::move(why);
    cv_.notify_all();
  }

  int fd_;
  std::string current_;  // filled by the caller's thread only
  std::mutex mu_;        // guards queue_, closed_, failed_, error_
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool failed_ = false;
  std::string error_;
  std::thread thread_;
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t WriteCallback(archive* a, void* client, const void* buf, size_t n) {
  if (!static_cast<GzipWriter*>(client)->Write(static_cast<const char*>(buf), n)) {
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
    if (::lstat(path.c_str(), &st) != 0) return Fail(kit::fsx::PosixError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = Header(st, name + "/", path); !r) return r;
      auto names = List(path);
      if (!names) return Fail(names.error());
      for (const auto& child : *names) {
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
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return Fail(kit::fsx::PosixError("readdir", dir, errno));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> Header(const struct stat& st, const std::string& name, const std::string& path) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Error("write header of " + path);
    return {};
  }

  Result<void> File(const struct stat& st, const std::string& path, const std::string& name) {
    kit::fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return Fail(kit::fsx::PosixError("open", path, errno));
    // The header's size is the one the stat saw; a file that changes while
    // it is packed fails instead of writing a short or long entry.
    if (auto r = Header(st, name, path); !r) return r;
    off_t left = st.st_size;
    while (left > 0) {
      auto n = kit::fsx::Read(fd.get(), buf_.data(), std::min<size_t>(buf_.size(), static_cast<size_t>(left)), path);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return Fail(path + ": file shrank while it was packed");
      if (archive_write_data(a_, buf_.data(), *n) != static_cast<la_ssize_t>(*n)) return Error("write data of " + path);
      left -= static_cast<off_t>(*n);
    }
    return {};
  }

  Result<void> Error(const std::string& what) {
    const char* why = archive_error_string(a_);
    return Fail(what + ": " + (why ? why : "archive error"));
  }

  archive* a_;
  std::vector<char> buf_;
};

Result<void> Pack(int fd, const std::string& dir) {
  GzipWriter gz(fd);
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return Fail("archive_write_new failed");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &gz, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return Fail(std::string("open archive: ") + (why ? why : "archive error"));
  }
  Packer packer(a.get());
  if (auto r = packer.Add(dir, kit::path::Base(dir)); !r) return r;
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return Fail(std::string("close archive: ") + (why ? why : "archive error"));
  }
  return gz.Finish();
}

}  // namespace

Result<void> PackDir(const std::string& dir, const std::string& archivePath) {
  kit::fsx::UniqueFd fd(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kArchiveMode));
  if (!fd.valid()) return Fail(kit::fsx::PosixError("create", archivePath, errno));
  Result<void> r = Pack(fd.get(), kit::path::Clean(dir));
  if (fd.Close() != 0 && r) r = Fail(kit::fsx::PosixError("close", archivePath, errno));
  if (!r) ::unlink(archivePath.c_str());
  return r;
}

}  // namespace internal::pkgbuilder
