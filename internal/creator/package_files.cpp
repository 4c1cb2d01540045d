/*
 * Places a downloaded package under the static directory and keeps the files around it.
 * handleDownloadPkg checks the name and group as path segments and has ExtractMember pull
 * NAME/main/package.conf.yaml out of the archive (libarchive, any format and filter) into the
 * download's directory. It then moves the description and the archive into staticDir/GROUP/NAME
 * through MoveFile, which falls back to CopyInto when a rename crosses filesystems. WriteDepsFiles
 * builds one deps.yaml per group from the package map, and ClearPackageGroups removes the listed
 * group directories before a new download. Calls share no state.
 */
#include "internal/creator/package_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace internal::creator {

using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kDepsMode = 0644;

// Deleter for the reader's unique_ptr, so the archive is freed on every return path of
// ExtractMember, error or not.
struct ArchiveReader {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the current entry's data to `dest` (created, or truncated when it
// is a regular file; a link there is not followed).
Result<void> WriteEntry(archive* a, const std::string& dest) {
  ::unlink(dest.c_str());
  // Removing whatever is at dest first means O_TRUNC starts a fresh file, and O_NOFOLLOW makes
  // open fail rather than write through a link found there. A failed unlink (nothing there) is
  // ignored, and a directory of that name makes the open fail.
  kit::fsx::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return Fail(kit::fsx::PosixError("open", dest, errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(fmt::format("read {}: {}", dest, archive_error_string(a)));
    // Each block comes with its offset in the entry. Seeking there before writing leaves holes for
    // the gaps of a sparse entry instead of packing the blocks together.
    if (::lseek(out.get(), offset, SEEK_SET) < 0) return Fail(kit::fsx::PosixError("write", dest, errno));
    if (auto w = kit::fsx::WriteAll(out.get(), std::string_view(static_cast<const char*>(buf), size), dest); !w) {
      return std::unexpected(w.error());
    }
  }
  return {};
}

// Extracts `member` of `file` to dir(file)/member; a missing member is no error.
Result<void> ExtractMember(const std::string& file, const std::string& member) {
  std::unique_ptr<archive, ArchiveReader> a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(fmt::format("open archive {}: {}", file, archive_error_string(a.get())));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    // ARCHIVE_WARN still yields a usable header, so only worse codes stop the scan.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(fmt::format("read archive {}: {}", file, archive_error_string(a.get())));
    }
    const char* name = archive_entry_pathname(entry);
    // Names are compared exactly, and the first matching entry decides; a later entry of the same
    // name is never looked at.
    if (name == nullptr || member != name) continue;
    // Hard links and entries that are not regular files (symlinks, directories, devices) are
    // refused, not extracted.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return Fail(fmt::format("archive {}: {} is not a regular file", file, member));
    }
    // Example: file /dl/foo-1.tgz and member foo/main/package.conf.yaml give
    // /dl/foo/main/package.conf.yaml, with its parent directories made at 0755.
    const std::string dest = kit::path::Join({kit::path::Dir(file), member});
    if (auto made = kit::fsx::MakeDirs(kit::path::Dir(dest), kDirMode); !made) return made;
    return WriteEntry(a.get(), dest);
  }
}

Result<void> CopyInto(const std::string& from, const std::string& to) {
  // Copies to TO.part and renames that into place, so TO is either untouched or complete, never
  // half-written. A stale .part is removed first, and the .part is removed again on failure.
  const std::string tmp = to + ".part";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(tmp, ec);
    return Fail(fmt::format("copy {} {}: {}", from, to, ec.message()));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return Fail(kit::fsx::PosixError("rename", tmp, err));
  }
  return {};
}

// True for the bytes CheckDepsValue refuses: the flow-mapping punctuation and quotes, space and
// every control byte at or below it, and DEL. Bytes 0x80 and up pass, so UTF-8 text is allowed.
bool DepsSpecial(unsigned char c) {
  switch (c) {
    case ',':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case '#':
    case '"':
    case '\'': return true;
    default: return c <= ' ' || c == 0x7f;
  }
}

}  // namespace

std::string PackageConfMember(const std::string& name) { return name + "/main/package.conf.yaml"; }

Result<void> MoveFile(const std::string& from, const std::string& to) {
  // Only an EXDEV failure (a rename across filesystems) falls back to copying and removing the
  // source. If that removal fails, the copy stays at `to` and an error is returned.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err != EXDEV) return Fail(fmt::format("rename {} {}: {}", from, to, std::strerror(err)));
  if (auto copied = CopyInto(from, to); !copied) return copied;
  if (::unlink(from.c_str()) != 0) return Fail(kit::fsx::PosixError("remove", from, errno));
  return {};
}

Result<std::string> handleDownloadPkg(const slog::LoggerPtr& logger, const std::string& file,
                                      const ComponentPackage& pkg, const std::string& staticDir) {
  // Both names become path segments below, so they are checked before any path is built from them.
  if (auto ok = CheckPathSegment("package name", pkg.Name); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckPathSegment("package group", pkg.GroupName); !ok) return std::unexpected(ok.error());
  const std::string member = PackageConfMember(pkg.Name);
  if (auto extracted = ExtractMember(file, member); !extracted) {
    logger->Errorf("handle download pkg error, err={}", extracted.error().Text());
    return std::unexpected(extracted.error());
  }
  const std::string target = kit::path::Join({staticDir, pkg.GroupName, pkg.Name});
  // 0755 less the umask, as mkdir -p makes it.
  if (auto made = kit::fsx::MakeDirsMasked(target, kDirMode); !made) return std::unexpected(made.error());
  const std::string packageFilePath = kit::path::Join({target, kit::path::Base(file)});
  const std::string confPath = kit::path::Join({target, "package.conf.yaml"});
  std::error_code ec;
  // Whatever sits at the two targets, even a directory, is removed first, because a rename does
  // not replace a non-empty directory. Failures here are ignored and surface in the moves.
  fs::remove_all(packageFilePath, ec);
  fs::remove_all(confPath, ec);
  const std::string extracted = kit::path::Join({kit::path::Dir(file), member});
  // The description moves before the archive, so if it is missing or its move fails the archive is
  // still at its download path. Example: staticDir /s, group runtime, name foo and file
  // /dl/foo-1.tgz end as /s/runtime/foo/package.conf.yaml and /s/runtime/foo/foo-1.tgz.
  if (auto moved = MoveFile(extracted, confPath); !moved) return std::unexpected(moved.error());
  if (auto moved = MoveFile(file, packageFilePath); !moved) return std::unexpected(moved.error());
  return packageFilePath;
}

Result<void> CheckDepsValue(const std::string& what, const std::string& value) {
  if (value.empty()) return Fail(fmt::format("{} is empty", what));
  for (unsigned char c : value) {
    if (DepsSpecial(c)) return Fail(fmt::format("{} {:?} holds a character not allowed in deps.yaml", what, value));
  }
  return {};
}

Result<void> WriteDepsFiles(const std::string& staticDir, const std::map<std::string, ComponentPackage>& packages) {
  // Keyed by group, so groups are written in ascending name order and which ones exist before an
  // error is predictable. Names and versions go in as given; CheckDepsValue is the separate check
  // for them.
  std::map<std::string, std::string> texts;
  for (const auto& [_, pkg] : packages) {
    texts[pkg.GroupName] += fmt::format("- {{name: {}, version: {}}}\n", pkg.Name, pkg.Version);
  }
  for (const auto& [group, text] : texts) {
    auto written = kit::fsx::WriteFileAtomic(kit::path::Join({staticDir, group, "deps.yaml"}), text, kDepsMode);
    if (!written) return written;
  }
  return {};
}

Result<void> ClearPackageGroups(const std::string& dir, slog::Logger& logger) {
  std::error_code ec;
  // An empty name gives an empty path, which cannot be opened, so it fails below instead of
  // listing the working directory.
  fs::directory_iterator it(dir.empty() ? fs::path() : fs::path(dir), ec);
  // A static directory that does not exist yet (a fresh root) holds no
  // groups: nothing to remove. The run's empty directory name still fails.
  if (ec == std::errc::no_such_file_or_directory && !dir.empty()) return {};
  if (ec) {
    Error err(fmt::format("open {}: {}", dir, ec.message()));
    logger.Infof("clearStaticDir failed:{}", err.Text());
    return Fail(err);
  }
  // Matches are collected first and removed after the listing ends, so the directory does not
  // change while it is iterated.
  std::vector<fs::path> remove;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool group = false;
    for (const char* g : kDownloaderClearedGroups) group = group || name == g;
    // symlink_status does not follow links, so a link named like a group is kept, as are plain
    // files of those names.
    if (group && it->symlink_status(ec).type() == fs::file_type::directory) remove.push_back(it->path());
  }
  if (ec) {
    Error err(fmt::format("read {}: {}", dir, ec.message()));
    logger.Infof("clearStaticDir failed:{}", err.Text());
    return Fail(err);
  }
  // Removal stops at the first failure; groups removed before it stay removed.
  for (const fs::path& p : remove) {
    fs::remove_all(p, ec);
    if (ec) {
      Error err(fmt::format("remove {}: {}", p.string(), ec.message()));
      logger.Infof("remove dir {} failed:{}", p.string(), err.Text());
      return Fail(err);
    }
    logger.Infof("remove dir {} success", p.string());
  }
  return {};
}

}  // namespace internal::creator
