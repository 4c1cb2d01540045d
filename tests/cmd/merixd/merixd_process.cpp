/*
 * Runs the built merixd as a child process for tests. Start creates two mkstemp files and forks.
 * The child points stdin at /dev/null and stdout/stderr at those files, applies the optional
 * resource limits, changes directory, then execs with the chosen argv[0] and the inherited
 * environment plus the extra entries. WaitExit and WaitServing poll the child without blocking.
 * Stderr and Stdout read the files back, and the destructor kills and reaps a child that is still
 * running, then removes both files.
 */
#include "tests/cmd/merixd/merixd_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "tests/testing/loopback.h"

extern char** environ;

namespace tests::cmd::merixd {

std::string MerixdBinary() { return MERIXD_BINARY; }

int FreePort() { return tests::testing::UnusedLoopbackPort(); }

kit::gerr::Result<std::unique_ptr<MerixdProcess>> MerixdProcess::Start(const Options& options) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<MerixdProcess> p(new MerixdProcess());
  std::string tmpl = (std::filesystem::temp_directory_path() / "merixd_stderr_XXXXXX").string();
  kit::fsx::UniqueFd err_fd(::mkstemp(tmpl.data()));
  if (!err_fd.valid()) return kit::gerr::Fail(kit::fsx::PosixError("mkstemp", tmpl, errno));
  p->stderr_file_ = tmpl;
  std::string out_tmpl = (std::filesystem::temp_directory_path() / "merixd_stdout_XXXXXX").string();
  kit::fsx::UniqueFd out_fd(::mkstemp(out_tmpl.data()));
  // If this fails, p's destructor removes the first file. pid_ is still -1 at this point, so
  // nothing is killed.
  if (!out_fd.valid()) return kit::gerr::Fail(kit::fsx::PosixError("mkstemp", out_tmpl, errno));
  p->stdout_file_ = out_tmpl;

  // The environment is built before fork, so the child makes no allocations between fork and
  // execve.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : options.env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = options.argv0;
  // execve runs options.program, but the child sees argv0 as argv[0], for example "./bin/merixd".
  char* argv[] = {argv0.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) return kit::gerr::Fail(kit::fsx::PosixError("fork", options.program, errno));
  // The distinct exit codes separate setup failures from the program's own statuses: 125 means a
  // limit could not be set, 126 means chdir failed and 127 means execve failed.
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd.get(), 1);
    ::dup2(err_fd.get(), 2);
    if (options.max_open_files > 0) {
      const rlimit limit{rlim_t(options.max_open_files), rlim_t(options.max_open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    if (options.stack_limit > 0) {
      const rlimit limit{rlim_t(options.stack_limit), rlim_t(options.stack_limit)};
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
    }
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(options.program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  p->pid_ = pid;
  return p;
}

MerixdProcess::~MerixdProcess() {
  // A set status_ means the child was already reaped, so only a live child is killed and waited
  // for.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!stderr_file_.empty()) ::unlink(stderr_file_.c_str());
  if (!stdout_file_.empty()) ::unlink(stdout_file_.c_str());
}

std::optional<int> MerixdProcess::WaitExit(std::chrono::seconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // For example, a child killed by SIGKILL (signal 9) reports 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // The deadline is checked after waitpid, so a limit of 0 still polls once. WaitServing relies
    // on this.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool MerixdProcess::WaitServing(const std::string& ip, int port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitExit(std::chrono::seconds(0))) return false;
    httplib::Client c(ip, port);
    // The one-second connect timeout keeps a single try from using up the deadline. Any HTTP reply
    // counts as serving, whatever its status.
    c.set_connection_timeout(1, 0);
    if (auto r = c.Get("/api/v2/statuses"); r) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string MerixdProcess::Stderr() const {
  auto text = kit::fsx::ReadFile(stderr_file_);
  // A missing or unreadable file reads as empty.
  return text ? *text : "";
}

std::string MerixdProcess::Stdout() const {
  auto text = kit::fsx::ReadFile(stdout_file_);
  return text ? *text : "";
}

}  // namespace tests::cmd::merixd
