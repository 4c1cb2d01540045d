#pragma once
// This directory's tests name the shared temp-dir fixture by their own namespace.

#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker::testing {
using tests::testing::TempDir;
}  // namespace internal::deliver::deploy::worker::testing
