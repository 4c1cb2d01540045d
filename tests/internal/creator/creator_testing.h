#pragma once
// The temporary directory of the run-state and creator service tests.

#include <string>

#include "tests/testing/temp_dir.h"

namespace internal::creator::testing {

// The shared temporary directory, its path as the field these tests read.
struct TempDir : tests::testing::TempDir {
  const std::string path = tests::testing::TempDir::path();
};

}  // namespace internal::creator::testing
