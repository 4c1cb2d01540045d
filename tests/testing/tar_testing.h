#pragma once
// Gzip-compressed tar archives for tests, written and read with libarchive:
// hand-made entries (also hostile ones: links, "..", absolute names) and the
// entry list of an archive read back. Link with LibArchive::LibArchive.

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tests::testing {

struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  Kind kind = kFile;
  std::string content = {};  // file bytes, or the link target
  int perm = 0644;
};

// Writes the entries in the given order as a gzip tar at `path`; aborts on failure.
inline void WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::kDir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) std::abort();
    if (e.kind == TarEntry::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  if (archive_write_close(a) != ARCHIVE_OK) std::abort();
  archive_write_free(a);
}

struct ReadEntry {
  std::string name;
  bool is_dir = false;
  int perm = 0;
  std::string content;  // files only
};

// Every entry of the gzip tar at `path` in archive order; `ok` false when the
// archive is not a complete gzip tar.
inline std::vector<ReadEntry> ReadTarGz(const std::string& path, bool* ok = nullptr) {
  std::vector<ReadEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool good = archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK &&
              archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_EOF;
  while (good && (rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    ReadEntry e;
    e.name = archive_entry_pathname(entry);
    e.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    e.perm = archive_entry_perm(entry);
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<size_t>(n));
    if (n < 0) good = false;
    out.push_back(std::move(e));
  }
  if (rc != ARCHIVE_EOF) good = false;
  if (good && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) good = false;
  archive_read_free(a);
  if (ok) *ok = good;
  return out;
}

}  // namespace tests::testing
