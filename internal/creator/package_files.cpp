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

#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace internal::creator {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kDepsMode = 0644;

struct ArchiveReader {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the current entry's data to `dest` (created, or truncated when it
// is a regular file; a link there is not followed).
Result<void> WriteEntry(archive* a, const std::string& dest) {
  ::unlink(dest.c_str());
  kit::fsx::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return Fail(kit::fsx::PosixError("open", dest, errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(fmt::format("read {}: {}", dest, archive_error_string(a)));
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
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(fmt::format("read archive {}: {}", file, archive_error_string(a.get())));
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || member != name) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return Fail(fmt::format("archive {}: {} is not a regular file", file, member));
    }
    const std::string dest = kit::path::Join({kit::path::Dir(file), member});
    if (auto made = kit::fsx::MakeDirs(kit::path::Dir(dest), kDirMode); !made) return made;
    return WriteEntry(a.get(), dest);
  }
}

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

Result<std::string> handleDownloadPkg(const slog::LoggerPtr& logger, const std::string& file,
                                      const ComponentPackage& pkg, const std::string& staticDir) {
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
  (void)kit::fsx::RemoveAll(packageFilePath);
  (void)kit::fsx::RemoveAll(confPath);
  const std::string extracted = kit::path::Join({kit::path::Dir(file), member});
  if (auto moved = kit::fsx::Move(extracted, confPath); !moved) return std::unexpected(moved.error());
  if (auto moved = kit::fsx::Move(file, packageFilePath); !moved) return std::unexpected(moved.error());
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
  // A static directory that does not exist yet (a fresh root) holds no
  // groups: nothing to remove. The run's empty directory name still fails.
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto names = kit::fsx::ListDir(dir);
  if (!names) {
    logger.Infof("clearStaticDir failed:{}", names.error().Text());
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    bool group = false;
    for (const char* g : kDownloaderClearedGroups) group = group || name == g;
    const std::string p = (fs::path(dir) / name).string();
    if (!group || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto removed = kit::fsx::RemoveAll(p); !removed) {
      logger.Infof("remove dir {} failed:{}", p, removed.error().Text());
      return Fail(removed.error());
    }
    logger.Infof("remove dir {} success", p);
  }
  return {};
}

}  // namespace internal::creator
