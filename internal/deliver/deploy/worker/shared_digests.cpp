#include "internal/deliver/deploy/worker/shared_digests.h"

#include "internal/command/local.h"

namespace internal::deliver::deploy::worker {

SharedDigests::Use::Use(SharedDigests& memo) : memo_(memo) {
  std::lock_guard lock(memo_.mu_);
  ++memo_.users_;
}

SharedDigests::Use::~Use() {
  std::lock_guard lock(memo_.mu_);
  if (--memo_.users_ == 0) memo_.digests_.clear();
}

kit::gerr::Result<std::string> SharedDigests::Get(const std::string& path) {
  std::promise<kit::gerr::Result<std::string>> mine;
  std::shared_future<kit::gerr::Result<std::string>> result;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = digests_.try_emplace(path);
    if (!inserted) {
      result = it->second;
    } else {
      it->second = mine.get_future().share();
    }
  }
  if (result.valid()) return result.get();
  // Read outside the lock; whoever asks meanwhile waits on the future.
  auto sum = command::MD5(path);
  mine.set_value(sum);
  return sum;
}

}  // namespace internal::deliver::deploy::worker
