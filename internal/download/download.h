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
// An existing file at `dest` is continued with a byte range when the server
// accepts ranges (and counted complete when it already has the server's size);
// otherwise, and when it is longer than the server's file, it is fetched anew.
// A server that answers a range request with the whole file restarts the file.
// The range request carries the file's validator from the server's first
// answer (If-Range), so a file that changed in between comes whole; a 206
// answer that does not start where the file ends is not appended (the whole
// file is fetched instead); and a file whose final size is not the announced
// one is an error.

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
