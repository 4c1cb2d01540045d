#pragma once
// A log file that rotates by size, shared by the application log, the access
// log and the trace file.
//
// Each Write goes straight to the file under one mutex, so whole lines from
// several threads never interleave. A buffered file (the access log, the trace
// file: many small lines on the request path) gathers writes instead and
// writes them out as one once the buffer holds `bytes`, or `interval` after
// the first of them at the latest (a thread of the file's own waits for
// that), and on Flush, Close, Rotate and destruction; whole lines still never
// interleave. What is buffered when the process is killed is lost. When a write would take the
// file past its size limit, the file is first renamed to
//   <dir>/<name without extension>-YYYY-MM-DDTHH-MM-SS.mmm<extension>
// (UTC unless `localtime`) and a new file is started. After a rotation, rotated
// files older than `maxage` days and those beyond the newest `maxbackups` are
// removed, and the remaining ones are gzip-compressed (".gz" appended) when
// `compress` is set. The file and its directory are created on the first write.
//
// That pruning and compressing runs on a task of the file's own, started at
// the first rotation that has any to do: a write that rotates (on a request's
// worker, for the access log) never waits for a backup of 100 MB to be
// compressed. A rotation that comes while a pass runs asks for one more pass,
// which finds every backup the first one did not; destruction waits for the
// passes asked for. Rotate alone does its pass itself, before it returns.
//
// Safe for concurrent use.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/fsx/unique_fd.h"
#include "kit/gerr/error.h"
#include "kit/rotating/config.h"
#include "kit/task/task.h"

namespace kit::rotating {

struct Buffering {
  std::size_t bytes = 0;  // 0: unbuffered
  std::chrono::milliseconds interval{200};
};
// The buffering of the access log and the trace file.
inline constexpr Buffering kLineBuffered{64 * 1024, std::chrono::milliseconds(200)};

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` defaults to the system clock; tests pass their own.
  explicit RotatingFile(Config config, Clock clock = {}, Buffering buffering = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` as one write (buffered: to the buffer). Fails when `data`
  // alone is larger than the size limit or the file cannot be opened, rotated
  // or written.
  kit::gerr::Result<void> Write(std::string_view data);
  // Writes out what is buffered.
  kit::gerr::Result<void> Flush();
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
  kit::gerr::Result<void> WriteOut(std::string_view data, bool* rotated);  // holds mutex_
  kit::gerr::Result<void> FlushLocked(bool* rotated);                      // holds mutex_
  // After a write or flush that rotated: asks the miller for a pass.
  void MillAfter(bool rotated);
  void FlushLoop();
  void MillLoop();
  void StopMiller();
  kit::gerr::Result<void> OpenExistingOrNew(std::size_t write_len);  // holds mutex_
  kit::gerr::Result<void> OpenNew();                                 // holds mutex_
  // Whether the configuration asks for pruning or compressing at all.
  bool Mills() const;
  kit::gerr::Result<void> Mill();  // holds mill_mutex_

  const Config config_;
  const Clock clock_;
  const std::string filename_;
  const std::size_t max_size_;

  Buffering buffering_;  // set once in the constructor
  std::mutex mutex_;     // guards fd_, size_, buffer_ and stopping_
  kit::fsx::UniqueFd fd_;
  std::size_t size_ = 0;
  std::string buffer_;
  bool stopping_ = false;
  std::condition_variable buffered_;  // buffer_ gained its first bytes, or stopping_
  kit::task::Task flusher_;           // buffered files only; joined by the destructor

  std::mutex mill_mutex_;  // one pruning/compressing pass at a time

  std::mutex miller_mutex_;  // guards mill_asked_, miller_stopping_ and miller_
  bool mill_asked_ = false;  // a rotation came since the last pass began
  bool miller_stopping_ = false;
  std::condition_variable mill_wanted_;  // mill_asked_ or miller_stopping_
  kit::task::Task miller_;               // started at the first rotation with a pass to do
};

}  // namespace kit::rotating
