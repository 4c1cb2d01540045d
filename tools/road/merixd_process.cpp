/*
 * Starts merixd from an install root as a child process and tells when that child, and no other
 * process, listens on its port. Start forks and points the child's output at an append-only file.
 * When ssh_home is set it gives the child a private mount namespace with ssh_home bound over the
 * account's home, then execs ROOT/bin/merixd. It then polls ListensOn until the child's own socket
 * appears in /proc, the child ends, or the deadline passes. The pid is kept in an atomic that
 * Reaped sets to -1 once the child is collected, so Running, Stop and the destructor agree on
 * whether anything is left to end.
 */
#include "tools/road/merixd_process.h"
#include "kit/fsx/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace tools::road {
namespace {

// The inodes of the sockets process `pid` holds open.
std::set<unsigned long> SocketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // A fd directory that cannot be opened, such as that of a process that has ended, ends the loop
  // at once with an empty set; a link that vanishes between listing and reading is skipped.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec) {
      ec.clear();
      continue;
    }
    unsigned long inode = 0;
    // Links to files, pipes and other objects do not match the pattern and are ignored.
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

kit::gerr::Result<bool> ListensOn(pid_t pid, const std::string& host, int port) {
  in_addr want{};
  if (::inet_pton(AF_INET, host.c_str(), &want) != 1) return kit::gerr::Fail("not an IPv4 address: " + host);
  // Until it execs, a forked child still holds the sockets of this process:
  // only its own count.
  std::set<unsigned long> inodes = SocketInodes(pid);
  for (unsigned long own : SocketInodes(::getpid())) inodes.erase(own);
  // With no socket of its own the child cannot be listening yet; this is a plain false, so the
  // caller keeps polling.
  if (inodes.empty()) return false;
  // The process's own view of its network namespace; one line per socket:
  // "sl local_address rem_address st ... inode", addresses as the 32-bit value
  // in host byte order, then ":" and the port, in hex.
  auto table = kit::fsx::ReadFile("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!table) return false;  // the process ended meanwhile
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the heading
  // 0A is TCP_LISTEN in the kernel's numbering of socket states.
  constexpr unsigned kListen = 0x0A;
  while (std::getline(lines, line)) {
    unsigned addr = 0, lport = 0, raddr = 0, rport = 0, state = 0;
    unsigned long inode = 0;
    // For a line whose local field is XXXXXXXX:1F90 with state 0A, lport is 0x1F90 = 8080; the
    // three %*s skip the queues, timer and retransmit fields, and the two %*d skip uid and timeout
    // before the inode.
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*d %*d %lu", &addr, &lport, &raddr, &rport,
                    &state, &inode) != 6) {
      continue;
    }
    // INADDR_ANY is zero, so a socket bound to every address matches whichever host was asked for;
    // the inode test keeps out sockets of other processes in the same namespace.
    if (state == kListen && static_cast<int>(lport) == port && (addr == want.s_addr || addr == INADDR_ANY) &&
        inodes.contains(inode)) {
      return true;
    }
  }
  return false;
}

bool PortInUse(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  kit::fsx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // As the service binds: connections of an earlier run waiting out their
  // close do not count, only a socket that listens there.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only EADDRINUSE counts; a host that is not IPv4 text, a failed socket() or any other bind
  // error gives false, and UniqueFd releases a successful bind at once.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

namespace {

// Writes `text` and ends the child; only async-signal-safe calls.
[[noreturn]] void ChildFail(int fd, const char* text) {
  (void)!::write(fd, text, std::strlen(text));
  (void)!::write(fd, "\n", 1);
  ::_exit(127);
}

}  // namespace

std::string TailOfFile(const std::string& path, int lines) {
  auto text = kit::fsx::ReadFile(path);
  if (!text) return "";
  size_t pos = text->size();
  if (pos > 0 && (*text)[pos - 1] == '\n') --pos;
  for (int n = 0; n < lines && pos > 0; ++n) {
    size_t nl = text->rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      pos = 0;
      break;
    }
    pos = nl;
  }
  return text->substr(pos == 0 ? 0 : pos + 1);
}

kit::gerr::Result<std::unique_ptr<MerixdProcess>> MerixdProcess::Start(Options options) {
  // The default is filled before the object copies the options, so LogTail tails the file the
  // child writes.
  if (options.output_file.empty()) options.output_file = kit::path::Join({options.root, "merixd.out"});
  std::unique_ptr<MerixdProcess> p(new MerixdProcess(options));
  const std::string program = kit::path::Join({options.root, "bin", "merixd"});
  // Checked before forking, so a missing or non-executable binary is an error here rather than a
  // child that exits 127.
  if (::access(program.c_str(), X_OK) != 0) return kit::gerr::Fail(kit::fsx::PosixError("start", program, errno));

  std::string home;
  if (!options.ssh_home.empty()) {
    passwd pwd{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pwd, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        pwd.pw_dir == nullptr || *pwd.pw_dir == '\0') {
      return kit::gerr::Fail("no home directory for the current account: cannot show merixd the test hosts' keys");
    }
    home = pwd.pw_dir;
    if (kit::path::Clean(home) == "/")
      return kit::gerr::Fail("the current account's home is \"/\": refusing to cover it");
  }

  // O_APPEND keeps earlier runs' output; dup2 onto 1 and 2 in the child drops the close-on-exec
  // flag there only.
  kit::fsx::UniqueFd out_fd(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  const int out = out_fd.get();
  if (out < 0) return kit::gerr::Fail(kit::fsx::PosixError("open", options.output_file, errno));
  std::string argv0 = program;
  // argv is built before fork so the child allocates nothing between fork and exec.
  char* argv[] = {argv0.data(), nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return kit::gerr::Fail(kit::fsx::PosixError("fork", program, errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG covers only a parent that dies after it; comparing with the pid taken
    // before fork catches one that died earlier.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // The driver may have blocked these for its own signal handling.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The driver ignores SIGPIPE; merixd starts as an operator starts it.
    ::signal(SIGPIPE, SIG_DFL);
    if (!home.empty()) {
      // ChildFail writes to the output file, so the message appears in the log tail of Start's
      // early-exit error.
      if (::unshare(CLONE_NEWNS) != 0) ChildFail(STDERR_FILENO, "road: unshare(CLONE_NEWNS) failed");
      // Private propagation comes first so the bind mount below does not reach the host's mount
      // namespace.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ChildFail(STDERR_FILENO, "road: making the mounts private failed");
      }
      if (::mount(options.ssh_home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ChildFail(STDERR_FILENO, "road: bind-mounting the SSH home failed");
      }
    }
    if (::chdir(options.root.c_str()) != 0) ChildFail(STDERR_FILENO, "road: chdir to the install root failed");
    ::execv(program.c_str(), argv);
    ChildFail(STDERR_FILENO, "road: exec of merixd failed");
  }
  out_fd.Reset();
  // From here on every early return destroys p, whose destructor Stops the child; before this,
  // pid_ is -1 and Stop does nothing.
  p->pid_ = pid;

  // Ready means this child listens: whatever else listens on the port (a
  // merixd left from an earlier run) must not be taken for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.ready_timeout_seconds);
  while (true) {
    // ListensOn fails only on a host that is not IPv4 text, so retrying would not help.
    auto listens = ListensOn(pid, options.host, options.port);
    if (!listens) return std::unexpected(listens.error());
    // Running after the listen check rules out a child that ended in between; it also reaps it,
    // filling exit_text_ for the message below.
    if (*listens && p->Running()) break;
    if (!p->Running()) {
      return kit::gerr::Fail("merixd ended during start-up (" + p->exit_text_ + "):\n" + p->LogTail());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return kit::gerr::Fail("merixd did not listen on " + options.host + ":" + std::to_string(options.port) +
                             " within " + std::to_string(options.ready_timeout_seconds) + " s:\n" + p->LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return p;
}

MerixdProcess::~MerixdProcess() { Stop(); }

void MerixdProcess::Reaped(int status) {
  // pid_ goes to -1 first, so Running, Stop and Signal treat the process as gone from here.
  pid_ = -1;
  if (WIFEXITED(status))
    exit_text_ = "exit status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    exit_text_ = "signal " + std::to_string(WTERMSIG(status));
  else
    exit_text_ = "ended";
}

bool MerixdProcess::Running() {
  pid_t pid = pid_.load();
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  // An error such as ECHILD forgets the pid without an exit text.
  if (r == 0) return true;
  if (r == pid)
    Reaped(status);
  else
    pid_ = -1;
  return false;
}

void MerixdProcess::Signal(int sig) const {
  pid_t pid = pid_.load();
  if (pid > 0) ::kill(pid, sig);
}

void MerixdProcess::Stop() {
  pid_t pid = pid_.load();
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 100 polls of 50 ms give merixd about five seconds to end on SIGTERM before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      Reaped(status);
      return;
    }
    if (r < 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait returns once the child has ended.
  if (::waitpid(pid, &status, 0) == pid)
    Reaped(status);
  else
    pid_ = -1;
}

std::string MerixdProcess::LogTail(int lines) const {
  std::string out =
      "--- merixd output (" + options_.output_file + "), last lines:\n" + TailOfFile(options_.output_file, lines);
  if (!options_.app_log.empty()) {
    out += "--- merixd log (" + options_.app_log + "), last lines:\n" + TailOfFile(options_.app_log, lines);
  }
  return out;
}

}  // namespace tools::road
