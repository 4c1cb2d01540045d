#pragma once
// The built merixd as a child process of a test: started with a chosen argv[0]
// and working directory, standard output and standard error kept in files. The destructor kills
// the child (by its PID) if it still runs and reaps it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/gerr/error.h"

namespace tests::cmd::merixd {

class MerixdProcess {
 public:
  struct Options {
    std::string program;            // the file executed
    std::string argv0;              // what the program sees as argv[0]
    std::string cwd;                // its working directory
    std::vector<std::string> env;   // "NAME=value" added to the environment
    int max_open_files = 0;         // the child's descriptor limit; 0 keeps the test's
    unsigned long stack_limit = 0;  // the child's stack limit (RLIM_INFINITY: none); 0 keeps the test's
  };

  static kit::gerr::Result<std::unique_ptr<MerixdProcess>> Start(const Options& options);
  ~MerixdProcess();
  MerixdProcess(const MerixdProcess&) = delete;
  MerixdProcess& operator=(const MerixdProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit status (128 + signal for a signal) once the child ended within
  // `limit`; nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::seconds limit);
  // True once GET http://ip:port/api/v2/statuses answers, false when the
  // child ended first or `limit` passed.
  bool WaitServing(const std::string& ip, int port, std::chrono::seconds limit);
  // What the child wrote to standard error so far.
  std::string Stderr() const;
  // What the child wrote to standard output so far.
  std::string Stdout() const;

 private:
  MerixdProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderr_file_;
  std::string stdout_file_;
};

// The path of the built merixd.
std::string MerixdBinary();

// A free TCP port on 127.0.0.1 (bound and released at once).
int FreePort();

}  // namespace tests::cmd::merixd
