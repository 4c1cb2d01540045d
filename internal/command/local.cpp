#include "internal/command/local.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <openssl/evp.h>

#include <memory>

#include "internal/command/quote.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"

extern char** environ;

namespace internal::command {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

kit::gerr::Error StartError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos)
    return kit::gerr::Error("exec: \"" + program + "\": executable file not found in $PATH");
  return kit::gerr::Error("fork/exec " + program + ": " + std::strerror(err));
}

// Waits for the child; `exit_status` receives its exit status when it exited.
std::optional<kit::gerr::Error> WaitError(pid_t pid, int& exit_status) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kit::gerr::Error(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    exit_status = WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return kit::gerr::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kit::gerr::Error("signal: " + name);
  }
  return kit::gerr::Error("exit status unknown");
}

}  // namespace

CmdResult Execute(const std::string& program, const std::vector<std::string>& args) {
  CmdResult result;
  // execve would cut an argument at its NUL byte and run something else.
  for (const std::string& a : args) {
    if (auto checked = CheckLine(a); !checked) {
      result.err = checked.error();
      return result;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = kit::gerr::Error(std::string("pipe: ") + std::strerror(errno));
    return result;
  }
  kit::fsx::UniqueFd read_end(fds[0]), write_end(fds[1]);

  // One pipe on both fd 1 and fd 2 keeps the two streams in the order written.
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  write_end.Reset();
  if (rc != 0) {
    result.err = StartError(program, rc);
    return result;
  }

  char buf[65536];
  // A read error ends the output; the exit status still tells.
  for (;;) {
    auto n = kit::fsx::Read(read_end.get(), buf, sizeof buf, program);
    if (!n || *n == 0) break;
    result.out.append(buf, *n);
  }
  result.err = WaitError(pid, result.exit_status);
  return result;
}

CmdResult ExecShell(const std::string& line) { return Execute("/bin/bash", {"-c", line}); }

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

kit::gerr::Result<void> CreatePath(const std::string& path) { return kit::fsx::MakeDirsMasked(path, 0755); }

kit::gerr::Result<std::string> MD5(const std::string& path) {
  kit::fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kit::fsx::PosixError("open", path, errno));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return kit::gerr::Fail("md5: digest not available");
  // Below malloc's threshold for a mapping of its own, and not cleared: a
  // digest then reuses memory that earlier ones freed instead of faulting in
  // fresh pages (the local digests of a delivery read hundreds of MB).
  constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = kit::fsx::Read(fd.get(), buf.get(), kChunk, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace internal::command
