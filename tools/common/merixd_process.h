#pragma once
// merixd as a child process, for the demo driver and the tests. By default
// it is started as an operator starts it: ROOT/bin/merixd with ROOT as the
// working directory, so that it reads ROOT/conf and works in ROOT; a test
// may start another program, with another argv[0], from another directory,
// with more environment or lower limits. Its standard output and error go to
// files (temporary ones unless named); LogTail shows their end and that of
// the application log for failure reports.
//
// The process ends with this object (SIGKILL, or SIGTERM first with a grace time),
// and with the process that started it, should that die first. Start, the
// waits, Stop and the destructor belong to one thread; Pid and Signal may be
// called from any thread (a signal handler included).
//
//   auto merixd = tools::common::MerixdProcess::Start({.root = root, .port = 18090});
//   if (!merixd) return std::unexpected(merixd.error());  // it did not come to listen

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/gerr/error.h"
#include "tools/common/child_process.h"

namespace tools::common {

class MerixdProcess {
 public:
  struct Options {
    std::string root = {};              // install root (bin/merixd, conf/)
    std::string program = {};           // the file executed; "" means ROOT/bin/merixd
    std::string argv0 = {};             // what the program sees as argv[0]; "" means the program
    std::string cwd = {};               // its working directory; "" means ROOT
    std::vector<std::string> env = {};  // "NAME=value" set for it
    int max_open_files = 0;             // its descriptor limit; 0 keeps this process's
    unsigned long stack_limit = 0;      // its stack limit (RLIM_INFINITY: none); 0 keeps this process's
    // Where it listens (from its configuration). With a port, Start returns
    // once this child listens there (another process listening there does
    // not count) and still runs; without, at once.
    std::string host = "127.0.0.1";
    int port = 0;
    int ready_timeout_seconds = 30;
    // Its standard output and standard error (the same file may be named
    // twice); "" means a temporary file, removed with the object.
    std::string stdout_file = {};
    std::string stderr_file = {};
    std::string app_log = {};  // the application log, tailed on failure; may be ""
    // A directory shown to merixd as its account's home directory, holding
    // .ssh/known_hosts with the test hosts' keys. merixd's SSH client checks
    // host keys against that home's known_hosts; this keeps the machine's own
    // files untouched. Needs root: merixd then runs in a mount namespace of its
    // own with this directory bind-mounted over the home directory. "" leaves
    // the home as it is.
    std::string ssh_home = {};
    // How long Stop waits after SIGTERM before SIGKILL; 0 kills at once.
    std::chrono::milliseconds stop_grace{0};
  };

  static kit::gerr::Result<std::unique_ptr<MerixdProcess>> Start(Options options);
  ~MerixdProcess();
  MerixdProcess(const MerixdProcess&) = delete;
  MerixdProcess& operator=(const MerixdProcess&) = delete;

  // Ends the process and reaps it. Idempotent.
  void Stop() { child_->Stop(); }
  // Whether the process still runs (reaps it when it has ended).
  bool Running() { return child_->Running(); }
  // The exit description once it has ended ("exit status 1", "signal 9").
  std::string ExitText() const;
  // The PID while it runs (-1 once reaped).
  pid_t Pid() const { return child_->Pid(); }
  // Sends `sig` to the process if it runs; async-signal-safe.
  void Signal(int sig) const { child_->Signal(sig); }

  // The exit status (128 + signal for a signal) once it ended within
  // `limit`; nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::seconds limit);
  // True once GET http://ip:port/api/v2/statuses answers, false when the
  // process ended first or `limit` passed.
  bool WaitServing(const std::string& ip, int port, std::chrono::seconds limit);

  // What it wrote to standard output and to standard error so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // The last `lines` lines of its output files and of its application log.
  std::string LogTail(int lines = 20) const;
  const Options& Opts() const { return options_; }

 private:
  explicit MerixdProcess(Options options) : options_(std::move(options)) {}
  kit::gerr::Result<void> WaitListening();

  Options options_;
  std::vector<std::string> temporaries_;  // output files of its own, removed with it
  std::unique_ptr<ChildProcess> child_;
};

// Whether process `pid` holds a socket listening on the IPv4 address `host`
// (or on every address) and `port`, read from /proc.
kit::gerr::Result<bool> ListensOn(pid_t pid, const std::string& host, int port);

// The last `lines` lines of the file at `path` ("" when it cannot be read).
std::string TailOfFile(const std::string& path, int lines);

}  // namespace tools::common
