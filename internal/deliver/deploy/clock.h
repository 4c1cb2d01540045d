#pragma once
// The current time as the deployment engine records it.

#include <cstdint>
#include <functional>

namespace internal::deliver::deploy {

// Current Unix seconds; tests pass their own.
using Clock = std::function<int64_t()>;
int64_t UnixNow();

}  // namespace internal::deliver::deploy
