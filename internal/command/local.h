#pragma once
// Commands and file checks on the service's own machine. Stateless; safe to
// call from any thread.

#include <optional>
#include <string>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::command {

// What a command printed (standard output and standard error interleaved as
// written) and, when it failed, why. The output is kept on failure too.
struct CmdResult {
  std::string out;
  std::optional<kit::gerr::Error> err;
  // The exit status when the command ran to its end; -1 when it did not (it
  // could not start, a signal ended it, the connection was lost).
  int exit_status = -1;

  bool ok() const { return !err.has_value(); }
};

// Runs `program` (a bare name is looked up on PATH) with `args`, standard input
// from /dev/null, and waits for it. Errors: the program could not be started,
// or it ended with a non-zero status ("exit status N") or by a signal. An
// argument holding a NUL byte is refused before anything runs.
CmdResult Execute(const std::string& program, const std::vector<std::string>& args);

// Execute("/bin/bash", {"-c", line}).
CmdResult ExecShell(const std::string& line);

// True exactly when stat() of the path (links followed) succeeds.
bool PathExists(const std::string& path);

// mkdir -p: every directory created gets 0755 less the process's umask. An
// existing directory is no error; an existing file of another kind is.
kit::gerr::Result<void> CreatePath(const std::string& path);

// MD5 of the whole file as 32 lower-case hex digits.
kit::gerr::Result<std::string> MD5(const std::string& path);

}  // namespace internal::command
