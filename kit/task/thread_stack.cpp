/*
 * Raises the process-wide default pthread stack size to a minimum through the glibc
 * default-attribute calls, and reports the failing step with its error text.
 */
#include "kit/task/thread_stack.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace kit::task {

kit::gerr::Result<void> EnsureThreadStack(size_t bytes) {
  auto fail = [](const char* call, int rc) {
    return kit::gerr::Fail(std::string("thread stack: ") + call + ": " + std::strerror(rc));
  };
  pthread_attr_t attr;
  if (int rc = ::pthread_getattr_default_np(&attr); rc != 0) return fail("pthread_getattr_default_np", rc);
  size_t current = 0;
  int rc = ::pthread_attr_getstacksize(&attr, &current);
  // A default that is already at least `bytes` is left as it is. The attribute is destroyed on
  // every path once it was obtained.
  if (rc == 0 && current < bytes) {
    rc = ::pthread_attr_setstacksize(&attr, bytes);
    if (rc == 0) rc = ::pthread_setattr_default_np(&attr);
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail("setting the default stack size", rc);
  return {};
}

}  // namespace kit::task
