/*
 * Starts merixd as a child process with its output sent to files, and waits until it is ready.
 * Start fills in the defaulted options, opens or creates the output files, and builds the
 * ChildProcess options, with ssh_home adding a mount-namespace step run in the child before it
 * executes. With a port, WaitListening then polls ListensOn, which reads /proc until this very
 * child listens. Output names stay in options_ for Stdout, Stderr and LogTail; temporary ones are
 * listed in temporaries_ and unlinked by the destructor after the child is stopped.
 */
#include "tools/common/merixd_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace tools::common {
namespace {

// The inodes of the sockets process `pid` holds open.
std::set<unsigned long> SocketInodes(pid_t pid) {
  // Entries of /proc/PID/fd are links, and a socket's reads "socket:[N]" with N its inode. An
  // unreadable directory (the process gone) gives an empty set, and a descriptor closed during the
  // walk is skipped.
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec) {
      ec.clear();
      continue;
    }
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// The home directory of the account this process runs as.
kit::gerr::Result<std::string> OwnHome() {
  passwd pwd{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pwd, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pwd.pw_dir == nullptr || *pwd.pw_dir == '\0') {
    return kit::gerr::Fail("no home directory for the current account: cannot show merixd the test hosts' keys");
  }
  std::string home = pwd.pw_dir;
  // Home "/" is refused because bind-mounting over it would cover the whole filesystem in the
  // child's namespace.
  if (kit::path::Clean(home) == "/")
    return kit::gerr::Fail("the current account's home is \"/\": refusing to cover it");
  return home;
}

// Opens `path` for the child's output, or makes a temporary file when it is
// "" (its name then goes into `path` and `temporaries`).
kit::gerr::Result<kit::fsx::UniqueFd> OpenOutput(std::string& path, std::vector<std::string>& temporaries) {
  if (!path.empty()) {
    // O_APPEND keeps what earlier runs wrote to a named file and puts the new output after it.
    kit::fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return kit::gerr::Fail(kit::fsx::PosixError("open", path, errno));
    return fd;
  }
  std::string name = (std::filesystem::temp_directory_path() / "merixd_output_XXXXXX").string();
  // mkostemp rewrites the XXXXXX in name's own buffer, so name holds the real file name
  // afterwards.
  kit::fsx::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return kit::gerr::Fail(kit::fsx::PosixError("mkstemp", name, errno));
  path = name;
  temporaries.push_back(name);
  return fd;
}

}  // namespace

kit::gerr::Result<bool> ListensOn(pid_t pid, const std::string& host, int port) {
  in_addr want{};
  if (::inet_pton(AF_INET, host.c_str(), &want) != 1) return kit::gerr::Fail("not an IPv4 address: " + host);
  // Until it execs, a forked child still holds the sockets of this process:
  // only its own count.
  std::set<unsigned long> inodes = SocketInodes(pid);
  for (unsigned long own : SocketInodes(::getpid())) inodes.erase(own);
  if (inodes.empty()) return false;
  // The process's own view of its network namespace; one line per socket:
  // "sl local_address rem_address st ... inode", addresses as the 32-bit value
  // in host byte order, then ":" and the port, in hex.
  auto table = kit::fsx::ReadFile("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!table) return false;  // the process ended meanwhile
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the heading
  constexpr unsigned kListen = 0x0A;
  while (std::getline(lines, line)) {
    unsigned addr = 0, lport = 0, raddr = 0, rport = 0, state = 0;
    unsigned long inode = 0;
    // Takes the local and remote address:port pairs, the state and, past the fields in between,
    // the inode; a line that does not yield all six is ignored.
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*d %*d %lu", &addr, &lport, &raddr, &rport,
                    &state, &inode) != 6) {
      continue;
    }
    // A socket bound to every address (INADDR_ANY) listens on `host` too; the inode check keeps
    // other processes' sockets on the same port from counting. Only IPv4 sockets are seen, as only
    // net/tcp is read.
    if (state == kListen && static_cast<int>(lport) == port && (addr == want.s_addr || addr == INADDR_ANY) &&
        inodes.contains(inode)) {
      return true;
    }
  }
  return false;
}

std::string TailOfFile(const std::string& path, int lines) {
  auto text = kit::fsx::ReadFile(path);
  if (!text) return "";
  size_t pos = text->size();
  // A final newline does not start a line. For "a\nb\nc\n" and 2 lines: pos 6 becomes 5, the loop
  // finds newlines at 3 and then 1, and the result starts after index 1: "b\nc\n". With fewer
  // lines than asked, rfind fails and the whole text is returned.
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
  if (options.program.empty()) options.program = kit::path::Join({options.root, "bin", "merixd"});
  if (options.argv0.empty()) options.argv0 = options.program;
  if (options.cwd.empty()) options.cwd = options.root;
  // Checked before forking, so a missing or non-executable program is reported with its errno
  // instead of as a child ending with status 127.
  if (::access(options.program.c_str(), X_OK) != 0) {
    return kit::gerr::Fail(kit::fsx::PosixError("start", options.program, errno));
  }
  std::string home;
  if (!options.ssh_home.empty()) {
    auto own = OwnHome();
    if (!own) return std::unexpected(own.error());
    home = *own;
  }
  // options move into p before the outputs open, so temporary names land in p->options_ and
  // p->temporaries_; on any later failure p's destructor unlinks them, and with no child_ stops
  // nothing.
  std::unique_ptr<MerixdProcess> p(new MerixdProcess(std::move(options)));
  Options& o = p->options_;
  // Both streams share one descriptor only when the same non-empty file is named twice; two empty
  // names give two separate temporary files.
  const bool one_output = o.stdout_file == o.stderr_file && !o.stdout_file.empty();
  auto out = OpenOutput(o.stdout_file, p->temporaries_);
  if (!out) return std::unexpected(out.error());
  kit::fsx::UniqueFd err_fd;
  if (!one_output) {
    auto err = OpenOutput(o.stderr_file, p->temporaries_);
    if (!err) return std::unexpected(err.error());
    err_fd = std::move(*err);
  }

  ChildProcess::Options child{.argv = {o.argv0},
                              .program = o.program,
                              .cwd = o.cwd,
                              .env = o.env,
                              .stdin_fd = ChildProcess::kDevNull,
                              .stdout_fd = out->get(),
                              .stderr_fd = one_output ? out->get() : err_fd.get(),
                              .dies_with_parent = true,
                              .stop_grace = o.stop_grace};
  if (o.max_open_files > 0) child.limits.emplace_back(RLIMIT_NOFILE, rlim_t(o.max_open_files));
  if (o.stack_limit > 0) child.limits.emplace_back(RLIMIT_STACK, rlim_t(o.stack_limit));
  if (!home.empty()) {
    // Captured by value and built before the fork, so the child only makes system calls. unshare
    // gives the child its own mount namespace, making every mount private keeps the bind mount
    // from propagating back to this process's namespace, and the bind then shows ssh_home at the
    // home's path to merixd alone.
    child.before_exec = [ssh_home = o.ssh_home, home]() -> const char* {
      if (::unshare(CLONE_NEWNS) != 0) return "road: unshare(CLONE_NEWNS) failed";
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "road: making the mounts private failed";
      }
      if (::mount(ssh_home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "road: bind-mounting the SSH home failed";
      }
      return nullptr;
    };
  }
  auto started = ChildProcess::Start(std::move(child));
  if (!started) return std::unexpected(started.error());
  p->child_ = std::move(*started);
  if (o.port > 0) {
    if (auto ready = p->WaitListening(); !ready) return std::unexpected(ready.error());
  }
  return p;
}

// Ready means this child listens: whatever else listens on the port (a
// merixd left from an earlier run) must not be taken for it.
kit::gerr::Result<void> MerixdProcess::WaitListening() {
  const Options& o = options_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.ready_timeout_seconds);
  while (true) {
    // Pid turns -1 once Running has reaped the child, so /proc is read only for a PID still held.
    const pid_t pid = Pid();
    auto listens = pid > 0 ? ListensOn(pid, o.host, o.port) : kit::gerr::Result<bool>(false);
    if (!listens) return std::unexpected(listens.error());
    // Running is asked after ListensOn, so a socket seen in the table of a process that ended
    // meanwhile does not count as ready.
    if (*listens && Running()) return {};
    if (!Running()) return kit::gerr::Fail("merixd ended during start-up (" + ExitText() + "):\n" + LogTail());
    if (std::chrono::steady_clock::now() > deadline) {
      return kit::gerr::Fail("merixd did not listen on " + o.host + ":" + std::to_string(o.port) + " within " +
                             std::to_string(o.ready_timeout_seconds) + " s:\n" + LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

MerixdProcess::~MerixdProcess() {
  // Stopped before the files are unlinked, so the child has stopped writing to them.
  if (child_) child_->Stop();
  for (const std::string& file : temporaries_) ::unlink(file.c_str());
}

std::string MerixdProcess::ExitText() const {
  auto status = child_->Status();
  return status ? tools::common::ExitText(*status) : "";
}

std::optional<int> MerixdProcess::WaitExit(std::chrono::seconds limit) {
  auto status = child_->WaitFor(limit);
  if (!status) return std::nullopt;
  return ExitCode(*status);
}

bool MerixdProcess::WaitServing(const std::string& ip, int port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    // A fresh client on each try with a 1 s connect timeout; any HTTP response, whatever its
    // status, counts as serving, while a failed request retries after 50 ms.
    httplib::Client c(ip, port);
    c.set_connection_timeout(1, 0);
    if (auto r = c.Get("/api/v2/statuses"); r) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string MerixdProcess::Stdout() const { return kit::fsx::ReadFile(options_.stdout_file).value_or(""); }

std::string MerixdProcess::Stderr() const { return kit::fsx::ReadFile(options_.stderr_file).value_or(""); }

std::string MerixdProcess::LogTail(int lines) const {
  const Options& o = options_;
  std::string out = "--- merixd output (" + o.stdout_file + "), last lines:\n" + TailOfFile(o.stdout_file, lines);
  if (o.stderr_file != o.stdout_file) {
    out += "--- merixd standard error (" + o.stderr_file + "), last lines:\n" + TailOfFile(o.stderr_file, lines);
  }
  if (!o.app_log.empty()) {
    out += "--- merixd log (" + o.app_log + "), last lines:\n" + TailOfFile(o.app_log, lines);
  }
  return out;
}

}  // namespace tools::common
