#pragma once
// A log file that rotates by size, shared by the application log, the access
// log and the trace file.
//
// Each Write goes straight to the file (no buffer), under one mutex, so whole
// lines from several threads never interleave. When a write would take the
// file past its size limit, the file is first renamed to
//   <dir>/<name without extension>-YYYY-MM-DDTHH-MM-SS.mmm<extension>
// (UTC unless `localtime`) and a new file is started. After a rotation, rotated
// files older than `maxage` days and those beyond the newest `maxbackups` are
// removed, and the remaining ones are gzip-compressed (".gz" appended) when
// `compress` is set. The file and its directory are created on the first write.
//
// Safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/fsx/unique_fd.h"
#include "kit/gerr/error.h"
#include "kit/rotating/config.h"

namespace kit::rotating {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` defaults to the system clock; tests pass their own.
  explicit RotatingFile(Config config, Clock clock = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` as one write. Fails when `data` alone is larger than the
  // size limit or the file cannot be opened, rotated or written.
  kit::gerr::Result<void> Write(std::string_view data);
  // Rotates now (also when the file is small), then prunes and compresses.
  kit::gerr::Result<void> Rotate();
  // Closes the file; a later Write opens it again.
  void Close();

  // The path written to (a file in the temporary directory when the
  // configuration names none).
  const std::string& Filename() const { return filename_; }
  std::size_t MaxSizeBytes() const { return max_size_; }

  // The name a file rotated at `when` gets (before any ".gz").
  std::string BackupName(std::chrono::system_clock::time_point when) const;

 private:
  kit::gerr::Result<void> OpenExistingOrNew(std::size_t write_len);  // holds mutex_
  kit::gerr::Result<void> OpenNew();                                 // holds mutex_
  kit::gerr::Result<void> Mill();                                    // holds mill_mutex_

  const Config config_;
  const Clock clock_;
  const std::string filename_;
  const std::size_t max_size_;

  std::mutex mutex_;  // guards fd_ and size_
  kit::fsx::UniqueFd fd_;
  std::size_t size_ = 0;

  std::mutex mill_mutex_;  // one pruning/compressing pass at a time
};

}  // namespace kit::rotating
