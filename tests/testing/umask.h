#pragma once
// Sets the process's file-creation mask for one test and puts the earlier
// one back when it goes. The mask is process-wide: only for tests that run no
// threads making files meanwhile.
//
//   tests::testing::ScopedUmask mask(027);

#include <sys/stat.h>

namespace tests::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace tests::testing
