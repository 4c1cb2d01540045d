/*
 * Reads the system clock as whole Unix seconds.
 */
#include "internal/deliver/deploy/clock.h"

#include <ctime>

namespace internal::deliver::deploy {

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace internal::deliver::deploy
