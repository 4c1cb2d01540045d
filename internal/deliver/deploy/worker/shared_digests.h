#pragma once
// Local MD5 digests of the package archives, kept for the life of the worker:
// the hosts of a delivery copy the same packages, and a redelivery finds the
// same archives again. A digest is kept with the file's size, modification
// time and inode as they were when it was read, and is used only while they
// are unchanged (the service writes these files itself, and a rewrite changes
// at least one of them); otherwise the file is read again. Failed reads are
// not kept.
//
// Thread-safe. A thread that asks for a file another thread is reading waits
// for that result.

#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

class SharedDigests {
 public:
  // The MD5 of the local file: the kept one, or read now.
  kit::gerr::Result<std::string> Get(const std::string& path);

  // Reads the digests of the files that have none kept, up to `threads` at
  // once, so that later Get calls find them ready; returns when they are read
  // or `ctx` asks to stop. Errors are left for Get to meet again.
  void Prefetch(const kit::ctx::Context& ctx, const std::vector<std::string>& paths, size_t threads);

 private:
  // What a kept digest is valid for.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  // The file's stamp now; nothing when it cannot be seen.
  static std::optional<Stamp> StampOf(const std::string& path);

  struct Entry {
    Stamp stamp;
    std::shared_future<kit::gerr::Result<std::string>> digest;
  };

  // The digest of `path` as it is now. With `wait` unset, a digest already
  // kept or being read by another thread is not waited for (the result is
  // then empty and unused).
  kit::gerr::Result<std::string> Lookup(const std::string& path, bool wait);

  std::mutex mu_;  // guards digests_
  std::map<std::string, Entry> digests_;
};

}  // namespace internal::deliver::deploy::worker
