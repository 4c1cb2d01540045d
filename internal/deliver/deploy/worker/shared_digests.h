#pragma once
// Local MD5 digests shared by the deliveries that run at the same time: the
// hosts of one delivery phase copy the same packages, and each archive is read
// once for all of them instead of once per host. A digest is kept only while
// some delivery is using the memo; the next phase reads the files again.
//
// Thread-safe. A thread that asks for a file another thread is reading waits
// for that result.

#include <future>
#include <map>
#include <mutex>
#include <string>

#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

class SharedDigests {
 public:
  // Marks one delivery using the memo for its lifetime; the memo empties
  // when the last one ends.
  class Use {
   public:
    explicit Use(SharedDigests& memo);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    SharedDigests& memo_;
  };

  // The MD5 of the local file, computed by the first caller (held by a Use).
  kit::gerr::Result<std::string> Get(const std::string& path);

 private:
  std::mutex mu_;  // guards the fields below
  int users_ = 0;
  std::map<std::string, std::shared_future<kit::gerr::Result<std::string>>> digests_;
};

}  // namespace internal::deliver::deploy::worker
