#pragma once
// Resumable HTTP download of one file.
//
//   internal::download::Downloader().Download(dest, url,
//       [](int64_t total, int64_t completed) { ... },        // every 500 ms
//       [](const std::string& path, int64_t total, int64_t completed,
//          const std::optional<kit::gerr::Error>& err) { ... });  // once
//
// Download blocks until the completion callback has returned. The transfer
// runs on a thread of its own; both callbacks run on the calling thread, the
// progress callback one call at a time and never after the completion
// callback. A transfer that ends within the first 500 ms gets no progress call.
// A transfer whose task cannot start completes at once with that error.
// Any number of downloads may run at once, each on its own Downloader.
//
// Each download keeps the server's validator of the version it writes (the
// ETag, else Last-Modified) beside `dest`, in ValidatorPath(dest). An existing
// file at `dest` is used only when that record matches what the server
// announces now (a HEAD request): then it counts as complete when it has the
// server's size, and is continued with a byte range when it is shorter, the
// server accepts ranges and the record is a strong ETag. Otherwise it is
// fetched anew: a file without a record (or the server gives no validator),
// of another version, longer than the server's, of a size the server does not
// announce, or a part kept under a weak ETag (W/"...") or a Last-Modified
// time only: those may stay the same when the file changes, and the part
// would be spliced onto another file. A HEAD that the server refuses (405, or
// any other failure status) falls back to fetching the whole file. A server
// that answers a range request with the whole file restarts the file. The
// range request carries the ETag (If-Range), so a file that changed in
// between comes whole; a 206 answer that does not start where the file ends,
// or that carries another ETag, is not appended (the whole file is fetched
// instead); and a file whose final size is not the announced one is an error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/gerr/error.h"

namespace internal::download {

using ProgressFunc = std::function<void(int64_t total, int64_t completed)>;
using DoneFunc = std::function<void(const std::string& path, int64_t total, int64_t completed,
                                    const std::optional<kit::gerr::Error>& err)>;

// The User-Agent of every download request.
inline constexpr char kUserAgent[] = "merix-download/1.0";

// Where the validator of the file at `dest` is kept.
std::string ValidatorPath(const std::string& dest);

// Removes the file at `dest` and its validator, so that the next download to
// `dest` starts anew (a file that failed its check must not be taken again).
// Missing files are no error.
kit::gerr::Result<void> RemoveDownload(const std::string& dest);

class Downloader {
 public:
  Downloader() = default;
  // A different progress period (tests).
  explicit Downloader(std::chrono::milliseconds tick) : tick_(tick) {}

  void Download(const std::string& dest, const std::string& url, const ProgressFunc& progress, const DoneFunc& done);

 private:
  std::chrono::milliseconds tick_{500};
};

}  // namespace internal::download
