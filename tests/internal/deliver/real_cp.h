/*
 * Runs the system cp with -a -r -f through posix_spawnp, which searches PATH and passes this
 * process's environment. It reports a failed spawn, or any non-zero or abnormal exit, as an error.
 */
#pragma once
// "cp -a -r -f" for tests that stage real files.

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "kit/gerr/error.h"

extern char** environ;

namespace internal::deliver::testing {

inline kit::gerr::Result<void> RealCp(const std::string& from, const std::string& to) {
  std::vector<std::string> args = {"cp", "-a", "-r", "-f", from, to};
  std::vector<char*> argv;
  // These pointers point into args, which stays alive until the child has been waited for.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return kit::gerr::Fail("spawn cp");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return kit::gerr::Fail("cp " + from + " failed");
  return {};
}

}  // namespace internal::deliver::testing
