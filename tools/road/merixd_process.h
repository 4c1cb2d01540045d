#pragma once
// merixd as a child process, started from an install root the way an
// operator starts it: ROOT/bin/merixd with ROOT as the working directory, so
// that it reads ROOT/conf and works in ROOT. Its standard output and error go
// to a file; LogTail shows the end of that file and of the application log
// for failure reports.
//
// The process ends with this object, and with the process that started it
// (should that die first). Start, Stop and the destructor belong to one
// thread; Pid and Signal may be called from any thread (a signal handler
// included).

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "kit/gerr/error.h"

namespace tools::road {

class MerixdProcess {
 public:
  struct Options {
    std::string root;                // install root (bin/merixd, conf/); the working directory
    std::string host = "127.0.0.1";  // where it listens (from the configuration)
    int port = 0;
    std::string output_file;  // standard output and error; "" means ROOT/merixd.out
    std::string app_log;      // the application log, tailed on failure; may be ""
    // A directory shown to merixd as its account's home directory, holding
    // .ssh/known_hosts with the test hosts' keys. merixd's SSH client checks
    // host keys against that home's known_hosts; this keeps the machine's own
    // files untouched. Needs root: merixd then runs in a mount namespace of its
    // own with this directory bind-mounted over the home directory. "" leaves
    // the home as it is.
    std::string ssh_home;
    int ready_timeout_seconds = 30;
  };

  // Starts merixd and waits until this child listens on host:port (another
  // process listening there does not count) and still runs.
  static kit::gerr::Result<std::unique_ptr<MerixdProcess>> Start(Options options);
  ~MerixdProcess();
  MerixdProcess(const MerixdProcess&) = delete;
  MerixdProcess& operator=(const MerixdProcess&) = delete;

  // Ends the process (SIGTERM, then SIGKILL) and reaps it. Idempotent.
  void Stop();
  // Whether the process still runs (reaps it when it has ended).
  bool Running();
  // The exit description once it has ended ("exit status 1", "signal 9").
  const std::string& ExitText() const { return exit_text_; }
  pid_t Pid() const { return pid_.load(); }
  // Sends `sig` to the process if it runs; async-signal-safe.
  void Signal(int sig) const;

  // The last `lines` lines of merixd's output file and of its application log.
  std::string LogTail(int lines = 20) const;
  const Options& Opts() const { return options_; }

 private:
  explicit MerixdProcess(Options options) : options_(std::move(options)) {}
  void Reaped(int status);

  Options options_;
  std::atomic<pid_t> pid_{-1};
  std::string exit_text_;
};

// Whether process `pid` holds a socket listening on the IPv4 address `host`
// (or on every address) and `port`, read from /proc.
kit::gerr::Result<bool> ListensOn(pid_t pid, const std::string& host, int port);

// Whether something already listens on host:port, so that a service could
// not listen there.
bool PortInUse(const std::string& host, int port);

// The last `lines` lines of the file at `path` ("" when it cannot be read).
std::string TailOfFile(const std::string& path, int lines);

}  // namespace tools::road
