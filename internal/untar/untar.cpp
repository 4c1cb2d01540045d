/*
 * Unpacks a gzip-compressed tar stream into a directory with libarchive. Untar makes one
 * Extractor, whose Run checks the gzip magic on two bytes read ahead and then hands those bytes
 * and the rest of the stream to libarchive through ReadStream. Each header is handled in turn: the
 * name must pass SafeName, the entry is counted against the Limits, a directory is made through
 * OpenDir, and a regular file is written by File below a cached handle on its parent. Every
 * directory is reached from one descriptor on the destination, one element at a time with
 * O_NOFOLLOW. Untar then logs one summary line with the counts and the time taken, and Quote and
 * ModeString format names and modes for the error texts.
 */
#include "internal/untar/untar.h"
#include "kit/clock/local_time.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace internal::untar {
namespace {

using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

// Size of each read from the input stream and of each copy buffer for file data. StreamSource and
// File each hold one such buffer, so each is a 64 KiB object on the stack.
constexpr size_t kBlock = 64 * 1024;

// One line on standard error, prefixed with the local date and time.
void LogLine(const std::string& text) {
  std::fprintf(stderr, "%s %s\n", kit::clock::DatedStamp().c_str(), text.c_str());
}

// Durations written as 1.5s, 2m3.25s, 12.345ms, 800µs.
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Below a second the value is scaled to µs or ms and trailing zeros are trimmed, so 1500 ns
  // gives "1.5µs". From a second up, hours and minutes are whole numbers and the seconds keep nine
  // decimals before trimming. For example, 123.25 s gives 123 / 60 % 60 = 2 for "2m", and then
  // "3.250000000" trimmed to "3.25s".
  const long long ns = d.count();
  // Only a value with a decimal point is trimmed, so the zeros of a whole number such as "100" are
  // kept, while "3.000" becomes "3".
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns == 0) return "0s";
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  long long secs = ns / 1000000000;
  std::string out;
  // Once an hour is reached, minutes and seconds are always written, so 3600 s gives "1h0m0s".
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string((secs / 60) % 60) + "m";
  out += trim(fmt::format("{}.{:09d}", secs % 60, ns % 1000000000)) + "s";
  return out;
}

// State for ReadStream: the stream, the two bytes Run already took from it for the gzip check, and
// whether those bytes have been handed over yet.
struct StreamSource {
  std::istream* in = nullptr;
  std::string first;  // bytes read ahead for the gzip check
  bool first_given = false;
  char buf[kBlock];
};

// The libarchive read callback. The first call returns the read-ahead bytes, so the decompressor
// sees the stream from its start, and later calls fill buf from the stream. A count of 0 (gcount
// at end of stream) tells libarchive the input has ended.
la_ssize_t ReadStream(archive*, void* user, const void** out) {
  auto* s = static_cast<StreamSource*>(user);
  if (!s->first_given) {
    s->first_given = true;
    if (!s->first.empty()) {
      *out = s->first.data();
      return static_cast<la_ssize_t>(s->first.size());
    }
  }
  s->in->read(s->buf, sizeof s->buf);
  *out = s->buf;
  return static_cast<la_ssize_t>(s->in->gcount());
}

// Lets unique_ptr free the libarchive reader on every return from Run.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool ValidUtf8At(std::string_view s, size_t i, size_t* len) {
  unsigned char c = s[i];
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
  if (c >= 0xf5 || n == 0 || i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
  }
  *len = n;
  return true;
}

// Rejects empty names, absolute names, names with a backslash, and any name with a ".." element.
// For example, "a/../b" fails on "../", and "a/.." fails in the element scan below.
bool SafeName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/' ||
      name.find("../") != std::string_view::npos) {
    return false;
  }
  // Also a ".." element without a following slash ("a/.."), which the rule
  // above lets through.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

using kit::fsx::UniqueFd;

// Holds the state of one Untar call: the limit counters, the open destination, the last parent
// directory, and the counts that the summary line reports. limits_ refers to the caller's Limits,
// which must outlive the object.
class Extractor {
 public:
  Extractor(std::string dir, const Limits& limits)
      : dir_(std::move(dir)), start_(std::chrono::system_clock::now()), limits_(limits) {}

  // Counts regular files written completely; a file that fails is not counted.
  int files = 0;
  // Paths of the directories that entries made or passed through. It is a set, so each path counts
  // once however many entries use it.
  std::set<std::string> made;

  // Reads two bytes first so that a body that is not gzip fails with its own message before
  // libarchive is set up. Fewer than two bytes fail as "EOF" or "unexpected EOF".
  Result<void> Run(std::istream& in) {
    StreamSource source;
    source.in = &in;
    source.first.resize(2);
    in.read(source.first.data(), 2);
    source.first.resize(static_cast<size_t>(in.gcount()));
    if (source.first.size() < 2) {
      return Fail("requires gzip-compressed body: " + std::string(source.first.empty() ? "EOF" : "unexpected EOF"));
    }
    // 0x1f 0x8b are the gzip magic bytes.
    if (static_cast<unsigned char>(source.first[0]) != 0x1f || static_cast<unsigned char>(source.first[1]) != 0x8b) {
      return Fail("requires gzip-compressed body: gzip: invalid header");
    }
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // A stream with no bytes after decompression is an archive that ends at
    // once, not an unknown format.
    archive_read_support_format_empty(a.get());
    // libarchive reads ahead while opening, so a damaged stream may fail here.
    if (archive_read_open(a.get(), &source, nullptr, ReadStream, nullptr) < ARCHIVE_WARN) return ReadError(a.get());
    // Warnings from libarchive pass. Only codes below ARCHIVE_WARN end the call, as does the first
    // entry that fails; in both cases, whatever was already written stays on disk.
    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_WARN) return ReadError(a.get());
      if (auto r = Entry(a.get(), entry); !r) return r;
    }
  }

 private:
  // Logs libarchive's message and returns it as the call's error, using "unknown error" when
  // libarchive gives no message.
  static Result<void> ReadError(archive* a) {
    const char* why = archive_error_string(a);
    std::string text = why ? why : "unknown error";
    LogLine("tar reading error: " + text);
    return Fail("tar error: " + text);
  }

  // Checks and counts the entry before touching the disk; a null pathname becomes "" and so fails
  // SafeName. Directories are made with mode 0755 whatever the archive says. Hard links are caught
  // through archive_entry_hardlink because their file type reads as regular, and every other type
  // fails with its ModeString.
  Result<void> Entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!SafeName(name)) return Fail("tar contained invalid name error " + Quote(name));
    const std::string target = kit::path::Join({dir_, name});
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_mode(entry);
    // Only regular files add to the byte total. Directories and types rejected below still count
    // as entries.
    if (auto r = Count(name, type == AE_IFREG ? archive_entry_size(entry) : 0); !r) return r;
    // A hard link comes back as a regular entry that names its target.
    if (type == AE_IFDIR) {
      auto d = OpenDir(name, target);
      if (!d) return std::unexpected(d.error());
      made.insert(target);
      return {};
    }
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return Fail("tar file entry " + name + " contained unsupported file type " + ModeString(mode));
    }
    return File(a, entry, name, target, mode);
  }

  // Counts the entry against the limits before anything of it is written.
  Result<void> Count(const std::string& name, int64_t size) {
    // With maxEntries 5, the sixth entry fails here. The byte test is written as add > maxBytes -
    // bytes_ so that no sum can overflow, and since bytes_ never exceeds maxBytes the subtraction
    // cannot wrap. For example, with maxBytes 100 and 60 bytes counted, a 50-byte file fails
    // because 50 > 40.
    if (++entries_ > limits_.maxEntries) {
      return Fail(fmt::format("the archive holds more than {} entries", limits_.maxEntries));
    }
    const uint64_t add = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (add > limits_.maxBytes - bytes_) {
      std::string text = fmt::format("the archive unpacks to more than {} bytes (at {}, {} bytes)", limits_.maxBytes,
                                     Quote(name), add);
      if (!limits_.maxBytesReason.empty()) text += ": " + limits_.maxBytesReason;
      return Fail(text);
    }
    bytes_ += add;
    return {};
  }

  // The destination directory, made when missing. It may itself be reached
  // through links; nothing below it is.
  Result<int> Root() {
    // Makes and opens the destination once, on the first entry that needs it, and keeps the
    // descriptor in root_ for the rest of the call. An archive with no directory or file entry
    // therefore never creates the destination.
    if (root_.get() >= 0) return root_.get();
    if (auto r = kit::fsx::MakeDirs(dir_, 0755); !r) return std::unexpected(r.error());
    root_.Reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) return Fail(kit::fsx::PosixError("open", dir_, errno));
    return root_.get();
  }

  // Opens (making what is missing, mode 0755) the directory `rel` below the
  // destination one element at a time, never following a link: a link
  // already in the destination would otherwise carry the writes outside it.
  Result<UniqueFd> OpenDir(std::string_view rel, const std::string& target) {
    auto root = Root();
    if (!root) return std::unexpected(root.error());
    // A duplicate, so the loop can replace dir element by element while root_ stays open for later
    // entries. An empty rel returns this duplicate, which is the destination itself.
    UniqueFd dir(::dup(*root));
    if (dir.get() < 0) return Fail(kit::fsx::PosixError("dup", dir_, errno));
    size_t start = 0;
    while (start < rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      const std::string elem(rel.substr(start, end - start));
      start = end + 1;
      // Empty and "." elements come from names such as "a//b" or "./a", or from a trailing slash,
      // and are skipped.
      if (elem.empty() || elem == ".") continue;
      // mkdirat comes before openat, and EEXIST is accepted. The following openat with O_NOFOLLOW
      // and O_DIRECTORY then decides whether an existing entry may be entered: a link gives ELOOP
      // and a file gives ENOTDIR.
      const bool created = ::mkdirat(dir.get(), elem.c_str(), 0755) == 0;
      if (!created && errno != EEXIST) return Fail(kit::fsx::PosixError("mkdir", target, errno));
      UniqueFd next(::openat(dir.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return Fail("tar entry path " + target + " passes through " + Quote(elem) +
                      ", which is a link or not a directory in the destination");
        }
        return Fail(kit::fsx::PosixError("open", target, errno));
      }
      // Only a directory made here is set to 0755 explicitly, undoing the umask that mkdirat
      // applied; an existing directory keeps its mode.
      if (created) ::fchmod(next.get(), 0755);
      dir = std::move(next);
    }
    return dir;
  }

  // Writes one regular file below its parent directory. The parent is reopened only when it
  // differs from the previous file's or none is open yet, so consecutive files in one directory
  // share one chain of openat calls. The copy stops at the first read, write or close failure, and
  // the file keeps what was written.
  Result<void> File(archive* a, archive_entry* entry, std::string_view name, const std::string& target, mode_t mode) {
    const size_t slash = name.rfind('/');
    const std::string_view parent_rel = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (parent_rel != parent_rel_ || parent_.get() < 0) {
      auto opened = OpenDir(parent_rel, kit::path::Dir(target));
      if (!opened) return std::unexpected(opened.error());
      parent_ = std::move(*opened);
      parent_rel_ = std::string(parent_rel);
      made.insert(kit::path::Dir(target));
    }
    // O_NOFOLLOW makes openat refuse a link in the last element with ELOOP, and O_TRUNC empties an
    // existing file. The mode, with the set-ID and sticky bits dropped, applies only when the file
    // is created.
    UniqueFd fd(
        ::openat(parent_.get(), base.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd.valid() && errno == ELOOP) {
      return Fail("tar file entry " + std::string(name) + " would be written through a link in the destination");
    }
    if (!fd.valid()) return Fail(kit::fsx::PosixError("open", target, errno));
    const int64_t size = archive_entry_size(entry);
    int64_t written = 0;
    std::string failure;
    char buf[kBlock];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a);
        failure = why ? why : "read error";
        break;
      }
      if (auto w = kit::fsx::WriteAll(fd.get(), std::string_view(buf, static_cast<size_t>(n)), target); !w) {
        failure = w.error().Text();
        break;
      }
      written += n;
    }
    // Times are set after the last write, which would otherwise move the modification time again,
    // and only when the copy succeeded.
    if (failure.empty()) SetTimes(fd.get(), archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    // The descriptor is closed on every path, but a close error is reported only when nothing
    // failed before it.
    if (fd.Close() != 0 && failure.empty()) failure = kit::fsx::PosixError("close", target, errno).Text();
    if (!failure.empty()) return Fail("error writing to " + target + ": " + failure);
    // Catches data shorter than the header declared: a header of 10 bytes followed by 8 bytes of
    // data gives "only wrote 8 bytes ... expected 10".
    if (written != size) {
      return Fail("only wrote " + std::to_string(written) + " bytes to " + target + "; expected " +
                  std::to_string(size));
    }
    ++files;
    return {};
  }

  // Sets both the access and modification times to the entry's time, clamped to start_, so an
  // entry dated after the call began gets start_. A failure here never fails the entry, and only
  // the first failure per call is logged.
  void SetTimes(int fd, time_t sec, long nsec) {
    auto mtime = std::chrono::system_clock::from_time_t(sec) + std::chrono::nanoseconds(nsec);
    if (mtime > start_) mtime = start_;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (::futimens(fd, times) != 0 && !chtimes_reported_) {
      chtimes_reported_ = true;
      LogLine("error changing modtime: " + std::string(std::strerror(errno)) + " (further Chtimes errors suppressed)");
    }
  }

 public:
  // Public so that Untar can measure the elapsed time from start_ after Run returns.
  std::string dir_;
  std::chrono::system_clock::time_point start_;

 private:
  bool chtimes_reported_ = false;
  const Limits& limits_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;  // file sizes declared so far, never above limits_.maxBytes
  UniqueFd root_;
  UniqueFd parent_;         // the directory of the last file written
  std::string parent_rel_;  // its name below the destination
};

}  // namespace

// Printable ASCII is copied, with '"' and '\\' escaped, and common control characters get their C
// escapes. A valid UTF-8 sequence is copied whole, and every other byte becomes \xNN. For example,
// a lone 0xff gives \xff, and 0xc3 followed by 'A' gives \xc3A.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c >= 0x80 && ValidUtf8At(s, i, &len)) {
      out.append(s.substr(i, len));
    } else {
      out += fmt::format("\\x{:02x}", c);
      len = 1;
    }
    i += len;
  }
  return out + "\"";
}

// Block and character devices both get 'D', and a character device also gets 'c' after any u and g
// letters, giving "Dcrw-------". A regular file has no type letter, so '-' is written only when no
// type or special-bit letter was. For example, 0100644 gives "-rw-r--r--" and 04755 gives
// "urwxr-xr-x".
std::string ModeString(unsigned int mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFCHR: out += 'D'; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  // Bit 8 (0400) maps to the first letter and bit 0 (0001) to the last.
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kLetters[i] : '-';
  return out;
}

// Runs the Extractor, then logs one line with the file and directory counts and the time since the
// extractor's start, on success and failure alike. The result of Run is returned unchanged.
Result<void> Untar(std::istream& in, const std::string& dir, const Limits& limits) {
  Extractor x(dir, limits);
  Result<void> r = x.Run(in);
  const std::string took = FormatDuration(std::chrono::system_clock::now() - x.start_);
  const size_t dirs = x.made.size();
  if (r) {
    LogLine(fmt::format("extracted tarball into {}: {} files, {} dirs ({})", dir, x.files, dirs, took));
  } else {
    LogLine(fmt::format("error extracting tarball into {} after {} files, {} dirs, {}: {}", dir, x.files, dirs, took,
                        r.error().Text()));
  }
  return r;
}

}  // namespace internal::untar
