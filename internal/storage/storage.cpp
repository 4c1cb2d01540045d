/*
 * FileStorage keeps three JSON state files under data_path; every method takes mu_ for its whole
 * read or write, so calls on one object do not interleave, and writes go through WriteFileAtomic.
 * A missing file surfaces as an error wrapping one shared sentinel, which IsNotExist recognises.
 */
#include "internal/storage/storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/storage/json_fields.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace internal::storage {

using kit::gerr::Error;
using kit::gerr::Result;

namespace {

// Built once on first use; every not-found error wraps this same instance, which IsNotExist tests
// for with Is.
const Error& NotExistSentinel() {
  static const Error sentinel(std::strerror(ENOENT));
  return sentinel;
}

// The file's bytes; a missing file gives the not-found error.
Result<std::string> ReadStateFile(const std::string& file) {
  struct stat st {};
  // stat is used only to spot a missing file; any other stat failure falls through to ReadFile,
  // which reports its own error.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT)
    return std::unexpected(Error::Wrap("open " + file, NotExistSentinel()));
  return kit::fsx::ReadFile(file);
}

Result<nlohmann::json> ReadObject(const std::string& file) {
  auto bytes = ReadStateFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = jsonfields::ParseObject(*bytes);
  // Parse failures are wrapped with the file name; a missing file keeps the not-found error from
  // ReadStateFile so IsNotExist still sees it.
  if (!doc) return std::unexpected(Error::Wrap("decode " + file, doc.error()));
  return doc;
}

}  // namespace

bool IsNotExist(const Error& err) { return err.Is(NotExistSentinel()); }

FileStorage::FileStorage(const FileStorageConfig& config) : dataPath_(config.data_path) {}

std::string FileStorage::File(std::string_view name) const { return kit::path::Join({dataPath_, name}); }

Result<HostConfig> FileStorage::GetHostConfig() const {
  std::lock_guard lock(mu_);
  std::string file = File(kHostConfigFile);
  auto bytes = ReadStateFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  auto config = DecodeHostConfig(*bytes);
  if (!config) return std::unexpected(Error::Wrap("decode " + file, config.error()));
  return config;
}

Result<bool> FileStorage::GetInstallDone() const {
  std::lock_guard lock(mu_);
  auto doc = ReadObject(File(kInstallDoneFile));
  if (!doc) {
    // No installDone.json means not done yet rather than an error; a file without install_done
    // also gives false.
    if (IsNotExist(doc.error())) return false;
    return std::unexpected(doc.error());
  }
  bool done = false;
  if (auto ok = jsonfields::Fields(*doc).Bool("install_done", done).Done(); !ok) return std::unexpected(ok.error());
  return done;
}

Result<int64_t> FileStorage::GetOrg() const {
  std::lock_guard lock(mu_);
  auto doc = ReadObject(File(kOrgFile));
  // Unlike install-done, a missing org.json is returned as an error; a file lacking org gives 0.
  if (!doc) return std::unexpected(doc.error());
  int64_t org = 0;
  if (auto ok = jsonfields::Fields(*doc).Int64("org", org).Done(); !ok) return std::unexpected(ok.error());
  return org;
}

Result<void> FileStorage::RemoveLeftovers() const {
  std::lock_guard lock(mu_);
  auto removed = kit::fsx::RemoveTempLeftovers(
      kit::path::Dir(File(kHostConfigFile)),
      {std::string(kHostConfigFile), std::string(kOrgFile), std::string(kInstallDoneFile)});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Result<void> FileStorage::SaveHostConfig(const HostConfig& config) const {
  std::lock_guard lock(mu_);
  // SSH passwords live in this file: owner-only, also when an older copy was wider.
  return kit::fsx::WriteFileAtomic(File(kHostConfigFile), EncodeHostConfig(config), 0600);
}

Result<void> FileStorage::SetInstallDone() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json doc = {{"install_done", true}};
  // Only true is ever written; no method here writes false.
  return kit::fsx::WriteFileAtomic(File(kInstallDoneFile), jsonfields::Dump(doc), 0644);
}

Result<void> FileStorage::SetOrg(int64_t org) const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json doc = {{"org", org}};
  return kit::fsx::WriteFileAtomic(File(kOrgFile), jsonfields::Dump(doc), 0644);
}

}  // namespace internal::storage
