/*
 * Launches and supervises child processes. Start forks and executes a program with a prepared
 * environment, while Fork forks and runs a callback. In both, the child first runs SetUpChild,
 * which uses only system calls. The returned ChildProcess holds the pid until a wait reaps it,
 * then keeps the raw wait status for later calls. Stop escalates from SIGTERM to SIGKILL. RunToEnd
 * swaps each stream left at kInherit for a pipe, drains both with poll and returns the output with
 * the exit code.
 */
#include "tools/common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"

extern char** environ;

namespace tools::common {
namespace {

// Writes `text` to standard error and ends the child; system calls only.
[[noreturn]] void ChildFail(const char* text) {
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

// Gives the child `fd` as its descriptor `target`; system calls only.
void GiveStream(int fd, int target) {
  if (fd == ChildProcess::kInherit) return;
  if (fd == ChildProcess::kDevNull) {
    // Opened read-write so the same replacement serves standard input and the two output streams.
    fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) ChildFail("child: cannot open /dev/null");
  }
  if (fd == target) {
    // dup2 onto itself would keep close-on-exec.
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  } else if (::dup2(fd, target) < 0) {
    ChildFail("child: cannot set a standard stream");
  }
}

// Everything the child does before it executes or runs its body: system
// calls only, as the parent may have threads.
void SetUpChild(const ChildProcess::Options& o, pid_t parent) {
  // The signal is armed first, then getppid is compared with the pid read before fork, so a parent
  // that dies at any point is caught.
  if (o.dies_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  }
  // setsid makes the child lead a new process group whose id is its pid, which is what lets Signal
  // reach the whole group through a negative pid.
  if (o.own_session) ::setsid();
  // The signal mask and an ignored SIGPIPE both survive execve, so they are reset here rather than
  // left as the forking thread had them.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  GiveStream(o.stdin_fd, STDIN_FILENO);
  GiveStream(o.stdout_fd, STDOUT_FILENO);
  GiveStream(o.stderr_fd, STDERR_FILENO);
  // Soft and hard limits are set to the same value; a failure ends the child with 127 before it
  // executes anything.
  for (const auto& [resource, value] : o.limits) {
    const rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) ChildFail("child: cannot set a resource limit");
  }
  // before_exec returns null on success or a message. It runs after the streams are in place, so a
  // message lands on the child's new standard error.
  if (o.before_exec) {
    if (const char* failure = o.before_exec()) ChildFail(failure);
  }
  // The directory changes last, so a relative program path given to execve is resolved from the
  // new directory; an empty cwd keeps the parent's.
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ChildFail("child: cannot change to its working directory");
}

// The text before the first '=', or the whole string when there is none: "PATH=/bin" gives "PATH".
std::string_view NameOf(std::string_view assignment) { return assignment.substr(0, assignment.find('=')); }

// This process's environment without the names the options set or unset,
// then the options' own.
std::vector<std::string> ChildEnvironment(const ChildProcess::Options& o) {
  // The views point into o's strings and stay valid while o lives. With env {"A=1"} any inherited
  // A is dropped and A=1 is appended; names in unset_env are just dropped.
  std::set<std::string_view> replaced(o.unset_env.begin(), o.unset_env.end());
  for (const std::string& e : o.env) replaced.insert(NameOf(e));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced.contains(NameOf(*e))) env.emplace_back(*e);
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Everything that allocates is built before fork, so the child only makes system calls. execve
// does no PATH search, so program, or argv[0] when it is empty, must be a path.
kit::gerr::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(Options options) {
  if (options.argv.empty()) return kit::gerr::Fail("start a child process: no program given");
  const std::string program = options.program.empty() ? options.argv[0] : options.program;
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> argv = Pointers(options.argv);
  std::vector<char*> envp = Pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return kit::gerr::Fail(kit::fsx::PosixError("fork", program, errno));
  if (pid == 0) {
    SetUpChild(options, parent);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed.
    ChildFail("child: cannot execute the program");
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, options.own_session, options.stop_grace));
}

// The child exits with body's return value through _exit, which skips exit handlers and stdio
// flushing for the copied parent state.
kit::gerr::Result<std::unique_ptr<ChildProcess>> ChildProcess::Fork(Options options, std::function<int()> body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return kit::gerr::Fail(kit::fsx::PosixError("fork", "a child process", errno));
  if (pid == 0) {
    SetUpChild(options, parent);
    ::_exit(body());
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, options.own_session, options.stop_grace));
}

// Setting pid_ to -1 makes every later call treat the child as gone, so it is never waited for or
// signalled again.
void ChildProcess::Reaped(int status) {
  status_ = status;
  pid_ = -1;
}

bool ChildProcess::Running() {
  const pid_t pid = pid_.load();
  if (pid <= 0) return false;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return true;
  // Any other result, such as an error other than EINTR, drops the pid without recording a status,
  // so WaitFor then returns nullopt and Wait -1.
  if (r == pid) {
    Reaped(status);
  } else {
    pid_ = -1;  // not ours to wait for any more
  }
  return false;
}

// Polls with pauses of 5, 10, 20, 40 and then 50 ms. The deadline is checked only before each
// pause, so the wait can overrun the limit by up to 50 ms; the result is the raw wait status.
std::optional<int> ChildProcess::WaitFor(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return status_;
}

// Blocks until the child ends. Later calls return the stored status again, or -1 if none was ever
// recorded.
int ChildProcess::Wait() {
  const pid_t pid = pid_.load();
  if (pid <= 0) return status_.value_or(-1);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid) {
    Reaped(status);
  } else {
    pid_ = -1;
  }
  return status_.value_or(-1);
}

void ChildProcess::Signal(int sig) const {
  const pid_t pid = pid_.load();
  if (pid > 0) ::kill(group_ ? -pid : pid, sig);
}

// With a zero grace it goes straight to SIGKILL. Otherwise SIGKILL follows only if the child
// outlives the grace after SIGTERM, and the blocking Wait then reaps it.
void ChildProcess::Stop() {
  if (pid_.load() <= 0) return;
  if (grace_.count() > 0) {
    Signal(SIGTERM);
    if (WaitFor(grace_)) return;
  }
  Signal(SIGKILL);
  Wait();
}

// Shell-style codes: the exit status, or 128 plus the signal number, so SIGKILL gives 137; -1 for
// anything else.
int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "ended";
}

namespace {

// Reads both pipes until each is closed by the child's end.
void ReadBoth(kit::fsx::UniqueFd& out, kit::fsx::UniqueFd& err, Finished& finished) {
  // A pipe counts as closed once its descriptor is set to -1, which poll then ignores. The loop
  // ends when both are closed.
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error also wakes poll; the read then returns 0 or fails, and that pipe is
      // marked closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
}

// A pipe whose write end the child gets as `stream`, when that stream is
// left to be read.
kit::gerr::Result<void> PipeFor(int& stream, kit::fsx::UniqueFd& read_end, kit::fsx::UniqueFd& write_end) {
  if (stream != ChildProcess::kInherit) return {};
  int fds[2];
  // Both ends are close-on-exec: dup2 clears the flag only on the child's copy at 1 or 2. The read
  // end and the original write end therefore vanish at exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::gerr::Fail(kit::fsx::PosixError("pipe", "", errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  stream = fds[1];
  return {};
}

}  // namespace

kit::gerr::Result<Finished> RunToEnd(ChildProcess::Options options) {
  kit::fsx::UniqueFd out_read, out_write, err_read, err_write;
  if (auto r = PipeFor(options.stdout_fd, out_read, out_write); !r) return std::unexpected(r.error());
  if (auto r = PipeFor(options.stderr_fd, err_read, err_write); !r) return std::unexpected(r.error());
  auto child = ChildProcess::Start(std::move(options));
  // The parent drops its write ends, even when Start failed. If it kept them, ReadBoth would never
  // see end-of-file.
  out_write.Reset();
  err_write.Reset();
  if (!child) return std::unexpected(child.error());
  Finished finished;
  // Reading to the end before waiting keeps a child blocked on a full pipe from never exiting.
  ReadBoth(out_read, err_read, finished);
  finished.status = ExitCode((*child)->Wait());
  return finished;
}

}  // namespace tools::common
