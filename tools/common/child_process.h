#pragma once
// A program run as a child process, for the tools that start servers and for
// the tests: forked with the standard streams, working directory,
// environment, session and resource limits asked for, then executed (or,
// with Fork, a function of this program run in the child instead). All that
// the child needs is made before the fork, so a child of a process with
// threads only makes system calls until it executes. The child starts with
// no signal blocked and SIGPIPE at its default, as from a shell. It is ended
// (SIGTERM, then SIGKILL once the grace time is over) and reaped with the
// object.
//
// Start, the waits, Stop and the destructor belong to one thread; Pid and
// Signal may be called from any thread (a signal handler included).
//
//   auto child = tools::common::ChildProcess::Start({.argv = {"/bin/true"}});
//   if (!child) return std::unexpected(child.error());
//   int status = (*child)->Wait();  // a wait status: WIFEXITED(status) ...

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/gerr/error.h"

namespace tools::common {

class ChildProcess {
 public:
  // A standard stream of the child: this process's own, /dev/null, or (any
  // other value) a descriptor of this process.
  static constexpr int kInherit = -1;
  static constexpr int kDevNull = -2;

  struct Options {
    std::vector<std::string> argv = {};  // argv[0] is the name the program sees
    std::string program = {};            // the file executed; "" means argv[0]
    std::string cwd = {};                // "" keeps this process's
    // "NAME=value", each in place of NAME in this process's environment.
    std::vector<std::string> env = {};
    std::vector<std::string> unset_env = {};  // names left out of the environment
    int stdin_fd = kInherit;
    int stdout_fd = kInherit;
    int stderr_fd = kInherit;
    // A session and process group of its own (as a terminal's job): signals
    // from Signal and Stop go to the whole group.
    bool own_session = false;
    bool dies_with_parent = false;  // killed (SIGKILL) when this process dies
    // Resource limits of the child, soft and hard alike: {RLIMIT_NOFILE, 200}.
    std::vector<std::pair<int, rlim_t>> limits = {};
    // Runs in the child just before it executes: system calls only. Answers
    // nullptr, or why the child cannot go on, which the child writes to its
    // standard error before it ends with status 127.
    std::function<const char*()> before_exec = {};
    // How long Stop waits after SIGTERM before SIGKILL; 0 kills at once.
    std::chrono::milliseconds stop_grace{0};
  };

  // Forks and executes options.program (or argv[0]). A program that cannot be
  // executed ends the child with status 127.
  static kit::gerr::Result<std::unique_ptr<ChildProcess>> Start(Options options);
  // Forks and runs `body` in the child, which ends with body's value.
  // options.argv, program and env are not used.
  static kit::gerr::Result<std::unique_ptr<ChildProcess>> Fork(Options options, std::function<int()> body);

  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's PID; -1 once it was reaped.
  pid_t Pid() const { return pid_.load(); }
  // Whether the child still runs; reaps it when it has ended.
  bool Running();
  // The wait status once the child has ended within `limit`; nothing while
  // it still runs.
  std::optional<int> WaitFor(std::chrono::steady_clock::duration limit);
  // Waits for the child's end; its wait status.
  int Wait();
  // The wait status once the child was reaped.
  std::optional<int> Status() const { return status_; }
  // Sends `sig` to the child (its group with own_session) while it runs;
  // async-signal-safe.
  void Signal(int sig) const;
  // Ends the child (SIGTERM, then SIGKILL after the grace time) and reaps
  // it. Idempotent.
  void Stop();

 private:
  ChildProcess(pid_t pid, bool group, std::chrono::milliseconds grace) : pid_(pid), group_(group), grace_(grace) {}
  void Reaped(int status);

  std::atomic<pid_t> pid_;
  bool group_;
  std::chrono::milliseconds grace_;
  std::optional<int> status_;
};

// A wait status as a shell gives it: the exit status, or 128 + the signal.
int ExitCode(int wait_status);
// A wait status in words: "exit status 1", "signal 9".
std::string ExitText(int wait_status);

// What a program run to its end printed, and how it ended.
struct Finished {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// Runs the program to its end; its standard output and error are read into
// out and err unless the options send them elsewhere (streams left at
// kInherit are read).
kit::gerr::Result<Finished> RunToEnd(ChildProcess::Options options);

}  // namespace tools::common
