/*
 * Implements the size-rotating file. Write and Flush append through WriteOut under mutex_, and
 * WriteOut opens or rotates the file before each append and keeps size_ equal to the bytes it has
 * written. A rotation renames the file to a stamped backup. MillAfter then asks the miller task
 * for a pruning and compressing pass, or runs the pass inline when no task could start.
 * mill_mutex_ lets only one pass run at a time, and mutex_ is released before any pass runs.
 */
#include "kit/rotating/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"
#include "kit/rotating/timestamp.h"

namespace kit::rotating {
namespace {

using kit::gerr::Error;
using kit::gerr::Result;
using std::chrono::system_clock;

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMb = 100;
constexpr std::string_view kGzipExt = ".gz";
constexpr std::size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

// The file goes in $TMPDIR, or in /tmp when that is unset or empty, and is named after the
// program's short invocation name plus ".log".
std::string DefaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return kit::path::Join({dir, std::string(program_invocation_short_name) + ".log"});
}

// "name.log" -> {"name", ".log"}; the extension starts at the last '.'.
std::pair<std::string, std::string> SplitExt(const std::string& base) {
  // "a.tar.gz" splits into "a.tar" and ".gz", and ".hidden" into "" and ".hidden"; a name without
  // a dot has no extension.
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

std::string FormatStamp(system_clock::time_point when, bool local) {
  const auto [tm, ms] = Break(when, local);
  char buf[40];
  // Time fields are separated by '-' rather than ':' and zero-padded, so 09:05:03.007 is written
  // "09-05-03.007".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

bool ParseStamp(std::string_view text, bool local, system_clock::time_point* out) {
  if (text.size() != kStampLength) return false;
  std::string s(text);
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A value of -1 lets mktime work out daylight saving for a local stamp; timegm reads the fields
  // as UTC.
  tm.tm_isdst = -1;
  std::time_t secs = local ? std::mktime(&tm) : timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return false;
  *out = system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

// lstat is used, so a dangling symbolic link at a backup name still counts as taken.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Compresses `src` into `src.gz` with the same mode, then removes `src`. A
// failed attempt leaves `src` as it was and no partial ".gz".
Result<void> CompressFile(const std::string& src) {
  // Streams the file through zlib in 64 KiB chunks. A read, write or close failure unlinks the
  // partial .gz, and src is removed only after gzclose succeeds.
  const std::string dst = src + std::string(kGzipExt);
  kit::fsx::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(kit::fsx::PosixError("open", src, errno));
  struct stat st {};
  ::fstat(in.get(), &st);
  // O_TRUNC makes a leftover .gz from an interrupted attempt start over. The fchmod below restores
  // mode bits that the umask strips at open.
  kit::fsx::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return std::unexpected(kit::fsx::PosixError("open", dst, errno));
  ::fchmod(out.get(), st.st_mode & 07777);
  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    out.Reset();
    ::unlink(dst.c_str());
    return std::unexpected(Error("gzip " + dst + ": cannot start compression"));
  }
  out.release();  // gzclose closes it
  std::vector<char> buf(64 * 1024);
  std::string failure;
  for (;;) {
    auto n = kit::fsx::Read(in.get(), buf.data(), buf.size(), src);
    if (!n) {
      failure = n.error().Text();
      break;
    }
    if (*n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(*n)) != static_cast<int>(*n)) {
      failure = "gzip " + dst + ": write failed";
      break;
    }
  }
  in.Reset();
  // gzclose writes out the last compressed data, so its failure means the .gz is broken; an
  // earlier failure's text takes precedence.
  if (gzclose(gz) != Z_OK && failure.empty()) failure = "gzip " + dst + ": close failed";
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    return std::unexpected(Error(failure));
  }
  if (::unlink(src.c_str()) != 0) return std::unexpected(kit::fsx::PosixError("remove", src, errno));
  return {};
}

// One rotated file found by Mill. `when`, parsed from the stamp, orders backups newest first;
// `plain` identifies a file and its .gz copy as the same backup.
struct Backup {
  std::string path;   // full path, ".gz" included when compressed
  std::string plain;  // the name without ".gz"
  system_clock::time_point when;
  bool compressed;
};

}  // namespace

// A maxsize of 0 or less means 100 MB, and maxsize 5 gives 5242880 bytes. The buffering threshold
// is capped at that size, and an empty clock falls back to system_clock::now.
RotatingFile::RotatingFile(Config config, Clock clock, Buffering buffering)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
      filename_(config_.filename.empty() ? DefaultFilename() : config_.filename),
      max_size_(static_cast<std::size_t>(config_.maxsize > 0 ? config_.maxsize : kDefaultMaxSizeMb) * kMegabyte),
      buffering_{std::min(buffering.bytes, max_size_), buffering.interval} {
  if (buffering_.bytes == 0) return;
  buffer_.reserve(buffering_.bytes);
  // Without its thread the file writes through: nothing waits in the buffer.
  auto flusher = kit::task::Task::Start(kit::ctx::Background(), [this](const kit::ctx::Context&) { FlushLoop(); });
  if (flusher)
    flusher_ = std::move(*flusher);
  else
    buffering_ = {};
}

// stopping_ is set under mutex_ so the flusher's wait sees it. Once the flusher is joined, Flush
// writes what remains and may ask for a pass, and StopMiller then waits for that pass.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  buffered_.notify_all();
  flusher_.Join();
  (void)Flush();
  StopMiller();
}

// Ends the miller once the passes asked for are done.
void RotatingFile::StopMiller() {
  {
    std::lock_guard lock(miller_mutex_);
    miller_stopping_ = true;
  }
  mill_wanted_.notify_all();
  miller_.Join();
}

void RotatingFile::MillLoop() {
  std::unique_lock lock(miller_mutex_);
  for (;;) {
    // A stop makes the loop return only when no pass is pending, so a rotation asked for just
    // before StopMiller still gets its pass.
    mill_wanted_.wait(lock, [this] { return mill_asked_ || miller_stopping_; });
    if (!mill_asked_) return;
    // A rotation from now on asks again: the pass below may list the
    // directory before its backup is there.
    mill_asked_ = false;
    // miller_mutex_ is dropped during the pass, so MillAfter can record a new request without
    // waiting for compression.
    lock.unlock();
    {
      std::lock_guard mill(mill_mutex_);
      (void)Mill();
    }
    lock.lock();
  }
}

void RotatingFile::FlushLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    buffered_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
    if (stopping_) break;
    // Lines that follow within the interval go out with the first one.
    buffered_.wait_for(lock, buffering_.interval, [this] { return stopping_; });
    bool rotated = false;
    (void)FlushLocked(&rotated);
    lock.unlock();
    MillAfter(rotated);
    lock.lock();
  }
}

void RotatingFile::Close() {
  (void)Flush();
  std::lock_guard lock(mutex_);
  fd_.Reset();
}

std::string RotatingFile::BackupName(system_clock::time_point when) const {
  auto [stem, ext] = SplitExt(kit::path::Base(filename_));
  return kit::path::Join({kit::path::Dir(filename_), stem + "-" + FormatStamp(when, config_.localtime) + ext});
}

Result<void> RotatingFile::WriteOut(std::string_view data, bool* rotated) {
  if (!fd_.valid()) {
    if (auto r = OpenExistingOrNew(data.size()); !r) return r;
  }
  // Rotation happens before the append. With size_ 900 and max_size_ 1000, a 101-byte write starts
  // a new file whose size_ ends at 101.
  if (size_ + data.size() > max_size_) {
    if (auto r = OpenNew(); !r) return r;
    *rotated = true;
  }
  if (auto written = kit::fsx::WriteAll(fd_.get(), data, filename_); !written) return written;
  size_ += data.size();
  return {};
}

Result<void> RotatingFile::FlushLocked(bool* rotated) {
  if (buffer_.empty()) return {};
  auto written = WriteOut(buffer_, rotated);
  // The buffer is cleared even when the write fails, so a failing file drops the batch rather than
  // growing the buffer.
  buffer_.clear();
  return written;
}

void RotatingFile::MillAfter(bool rotated) {
  if (!rotated || !Mills()) return;
  {
    std::lock_guard lock(miller_mutex_);
    // When miller_ reports Done, a new miller is started, but not after StopMiller has set
    // miller_stopping_.
    if (miller_.Done() && !miller_stopping_) {
      auto task = kit::task::Task::Start(kit::ctx::Background(), [this](const kit::ctx::Context&) { MillLoop(); });
      if (task) miller_ = std::move(*task);
    }
    if (!miller_.Done()) {
      mill_asked_ = true;
      mill_wanted_.notify_one();
      return;
    }
  }
  // Without a thread of its own, the pass runs here, outside the write lock.
  std::lock_guard lock(mill_mutex_);
  (void)Mill();
}

Result<void> RotatingFile::Write(std::string_view data) {
  bool rotated = false;
  Result<void> result;
  {
    std::lock_guard lock(mutex_);
    if (data.size() > max_size_) {
      return kit::gerr::Fail("write length " + std::to_string(data.size()) + " exceeds maximum file size " +
                             std::to_string(max_size_));
    }
    if (buffering_.bytes == 0) {
      result = WriteOut(data, &rotated);
    } else {
      // The file is there from the first line on, as when unbuffered.
      if (!fd_.valid()) result = OpenExistingOrNew(0);
      // Only the write that makes the buffer non-empty wakes the flusher; later writes join the
      // batch it is waiting on.
      const bool first = buffer_.empty();
      buffer_.append(data);
      // With kLineBuffered, a buffer that reaches 65536 bytes is written out at once by the
      // calling thread.
      if (buffer_.size() >= buffering_.bytes) {
        result = FlushLocked(&rotated);
      } else if (first) {
        buffered_.notify_one();
      }
    }
  }
  MillAfter(rotated);
  return result;
}

Result<void> RotatingFile::Flush() {
  bool rotated = false;
  Result<void> result;
  {
    std::lock_guard lock(mutex_);
    result = FlushLocked(&rotated);
  }
  MillAfter(rotated);
  return result;
}

// Rotates under mutex_ even when the file is small, then runs its own pass under mill_mutex_ and
// returns the pass's result. A rotation flagged by the flush is covered by that same pass.
Result<void> RotatingFile::Rotate() {
  {
    std::lock_guard lock(mutex_);
    bool rotated = false;
    if (auto r = FlushLocked(&rotated); !r) return r;
    if (auto r = OpenNew(); !r) return r;
  }
  std::lock_guard lock(mill_mutex_);
  return Mill();
}

// An existing file that cannot take write_len more bytes, or cannot be opened for appending, is
// rotated away instead of failing. With a 100 MB limit, a 99 MB file facing a 2 MB write is
// renamed first.
Result<void> RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return std::unexpected(kit::fsx::PosixError("stat", filename_, errno));
  }
  if (static_cast<std::size_t>(st.st_size) + write_len > max_size_) return OpenNew();
  kit::fsx::UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return OpenNew();
  fd_ = std::move(fd);
  size_ = static_cast<std::size_t>(st.st_size);
  return {};
}

Result<void> RotatingFile::OpenNew() {
  if (auto r = kit::fsx::MakeDirs(kit::path::Dir(filename_), 0755); !r) return r;
  fd_.Reset();
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(filename_.c_str(), &st) == 0) {
    // The new file keeps the old file's permission bits; a file created from nothing gets 0600.
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite each other's file.
    auto when = clock_();
    std::string backup = BackupName(when);
    // Each taken name, plain or .gz, moves the stamp on by one millisecond, for at most 1000
    // tries.
    for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + std::string(kGzipExt))); ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(when);
    }
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return std::unexpected(kit::fsx::PosixError("rename", filename_, errno));
    }
  }
  fd_.Reset(::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd_.valid()) return std::unexpected(kit::fsx::PosixError("open", filename_, errno));
  size_ = 0;
  return {};
}

bool RotatingFile::Mills() const { return config_.maxbackups > 0 || config_.maxage > 0 || config_.compress; }

// Lists the directory for names of the form <stem>-<stamp><ext>, with or without .gz, and sorts
// them newest first. It drops those beyond maxbackups, then those older than maxage, and
// compresses the rest when asked. Every removal and compression is attempted, and the first error
// is returned.
Result<void> RotatingFile::Mill() {
  if (!Mills()) return {};
  const std::string dir = kit::path::Dir(filename_);
  auto [stem, ext] = SplitExt(kit::path::Base(filename_));
  const std::string prefix = stem + "-";

  std::vector<Backup> backups;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(kit::fsx::PosixError("open directory", dir, errno));
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    bool compressed = name.size() > kGzipExt.size() && name.ends_with(kGzipExt);
    std::string plain = compressed ? name.substr(0, name.size() - kGzipExt.size()) : name;
    if (!plain.starts_with(prefix) || !plain.ends_with(ext) || plain.size() < prefix.size() + ext.size()) continue;
    std::string_view stamp(plain);
    stamp = stamp.substr(prefix.size(), plain.size() - prefix.size() - ext.size());
    system_clock::time_point when;
    // A name whose middle is not a valid stamp, such as "app-old.log", is left alone.
    if (!ParseStamp(stamp, config_.localtime, &when)) continue;
    std::string path = kit::path::Join({dir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back(Backup{path, plain, when, compressed});
  }
  d.reset();
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<Backup> keep;
  std::vector<Backup> remove;
  if (config_.maxbackups > 0) {
    // A file and its compressed copy (an interrupted compression) count once.
    std::set<std::string> kept_names;
    // A newest X.log.gz and X.log share one plain name, so with maxbackups 2 they fill one slot,
    // the next older backup fills the second, and every older backup is removed.
    for (auto& b : backups) {
      kept_names.insert(b.plain);
      (static_cast<int>(kept_names.size()) > config_.maxbackups ? remove : keep).push_back(std::move(b));
    }
  } else {
    keep = std::move(backups);
  }
  if (config_.maxage > 0) {
    // With maxage 7, the cutoff is 168 hours before the clock's now; age comes from the stamp in
    // the name.
    const auto cutoff = clock_() - std::chrono::hours(24) * config_.maxage;
    std::vector<Backup> young;
    for (auto& b : keep) (b.when < cutoff ? remove : young).push_back(std::move(b));
    keep = std::move(young);
  }

  Result<void> result;
  for (const auto& b : remove) {
    if (::unlink(b.path.c_str()) != 0 && result)
      result = std::unexpected(kit::fsx::PosixError("remove", b.path, errno));
  }
  if (config_.compress) {
    for (const auto& b : keep) {
      // Only plain backups are compressed; one whose .gz also exists is compressed again,
      // replacing that .gz.
      if (b.compressed) continue;
      if (auto r = CompressFile(b.path); !r && result) result = r;
    }
  }
  return result;
}

}  // namespace kit::rotating
