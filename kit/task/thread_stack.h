#pragma once
// The stack size of the threads the process starts.
//
// std::thread and std::jthread give a new thread the process's default stack,
// which glibc takes from the stack limit of the process: 8 MiB usually, but
// only 2 MiB under `ulimit -s unlimited`, and less under a small limit.

#include <cstddef>

#include "kit/gerr/error.h"

namespace kit::task {

// Every thread started after the call gets at least `bytes` of stack (a
// larger default stays). Call from main before any thread starts; not to be
// called while other threads start threads.
kit::gerr::Result<void> EnsureThreadStack(size_t bytes);

}  // namespace kit::task
