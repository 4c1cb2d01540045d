#pragma once
// The installation's small persistent facts: the host list with SSH
// credentials, the organisation number and the install-done mark, each kept as
// one JSON file in a data directory.
//
// FileStorage keeps no state but the directory. A program makes one per data
// directory (its wiring does, at start-up) and shares it; its operations are
// serialised by the object's own mutex. Every write goes to a temporary file
// that is renamed into place, so a reader, even one through another object on
// the same directory, sees the old or the new content and never a part, and
// a crash leaves the old or the new content (and the temporary file, which
// RemoveLeftovers takes away at the next start). A rewrite keeps a file's
// narrower mode: an org.json an operator made 0600 stays 0600.

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/storage/config.h"
#include "internal/storage/host_config.h"
#include "kit/gerr/error.h"

namespace internal::storage {

inline constexpr std::string_view kHostConfigFile = "hostConfig.json";
inline constexpr std::string_view kOrgFile = "org.json";
inline constexpr std::string_view kInstallDoneFile = "installDone.json";

class IStorage {
 public:
  virtual ~IStorage() = default;
  // The saved host list; a missing file is a not-found error (IsNotExist).
  virtual kit::gerr::Result<HostConfig> GetHostConfig() const = 0;
  // False without error when the mark was never set.
  virtual kit::gerr::Result<bool> GetInstallDone() const = 0;
  // A missing file is a not-found error (IsNotExist): callers that can draw a
  // new number test for it.
  virtual kit::gerr::Result<int64_t> GetOrg() const = 0;
  virtual kit::gerr::Result<void> SaveHostConfig(const HostConfig& config) const = 0;
  virtual kit::gerr::Result<void> SetInstallDone() const = 0;
  virtual kit::gerr::Result<void> SetOrg(int64_t org) const = 0;
};

class FileStorage : public IStorage {
 public:
  explicit FileStorage(const FileStorageConfig& config);

  kit::gerr::Result<HostConfig> GetHostConfig() const override;
  kit::gerr::Result<bool> GetInstallDone() const override;
  kit::gerr::Result<int64_t> GetOrg() const override;
  kit::gerr::Result<void> SaveHostConfig(const HostConfig& config) const override;
  kit::gerr::Result<void> SetInstallDone() const override;
  kit::gerr::Result<void> SetOrg(int64_t org) const override;

  // Removes the temporary files of writes that a crash interrupted (a copy of
  // hostConfig.json among them holds SSH passwords). For the start-up, before
  // any other call; the first failure is returned.
  kit::gerr::Result<void> RemoveLeftovers() const;

 private:
  std::string File(std::string_view name) const;

  const std::string dataPath_;
  mutable std::mutex mu_;  // serialises the operations on the directory's files
};

// True when `err` reports a state file that does not exist.
bool IsNotExist(const kit::gerr::Error& err);

}  // namespace internal::storage
