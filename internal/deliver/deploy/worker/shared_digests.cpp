#include "internal/deliver/deploy/worker/shared_digests.h"

#include "internal/command/local.h"
#include "kit/task/for_each.h"

namespace internal::deliver::deploy::worker {
std::optional<SharedDigests::Stamp> SharedDigests::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

kit::gerr::Result<std::string> SharedDigests::Get(const std::string& path) { return Lookup(path, true); }

void SharedDigests::Prefetch(const kit::ctx::Context& ctx, const std::vector<std::string>& paths, size_t threads) {
  (void)kit::task::ForEach(paths, threads, [&](const std::string& path) {
    if (!ctx.StopRequested()) (void)Lookup(path, false);
  });
}

kit::gerr::Result<std::string> SharedDigests::Lookup(const std::string& path, bool wait) {
  auto stamp = StampOf(path);
  // A file that cannot be seen is read (and fails) as before, and nothing is kept.
  if (!stamp) return wait ? command::MD5(path) : kit::gerr::Result<std::string>("");
  std::promise<kit::gerr::Result<std::string>> mine;
  std::shared_future<kit::gerr::Result<std::string>> theirs;
  {
    std::lock_guard lock(mu_);
    auto it = digests_.find(path);
    if (it != digests_.end() && it->second.stamp == *stamp) {
      if (!wait) return std::string();
      theirs = it->second.digest;
    } else {
      digests_.insert_or_assign(path, Entry{*stamp, mine.get_future().share()});
    }
  }
  if (theirs.valid()) return theirs.get();
  // Read outside the lock; whoever asks meanwhile waits on the future.
  auto sum = command::MD5(path);
  mine.set_value(sum);
  // A failure, or a file that changed while it was read, is not kept.
  if (!sum || StampOf(path) != stamp) {
    std::lock_guard lock(mu_);
    if (auto it = digests_.find(path); it != digests_.end() && it->second.stamp == *stamp) digests_.erase(it);
  }
  return sum;
}

}  // namespace internal::deliver::deploy::worker
