#include "internal/command/ssh_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "internal/command/quote.h"
#include "internal/command/text.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"
#include "kit/fsx/unique_fd.h"

namespace internal::command {
namespace {

using kit::gerr::Fail;

std::optional<kit::gerr::Error> ExitError(int status) {
  if (status == 0) return std::nullopt;
  return kit::gerr::Error("Process exited with status " + std::to_string(status));
}

// A version-4 UUID as 32 lower-case hex digits.
kit::gerr::Result<std::string> NewUuidHex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("random bytes not available");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// A private temporary directory, removed with its content when the object goes.
class TempDir {
 public:
  static kit::gerr::Result<TempDir> Make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/merx-scp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(kit::fsx::PosixError("mkdtemp", pattern, errno));
    return TempDir(pattern);
  }
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

}  // namespace

kit::gerr::Result<std::shared_ptr<Client>> NewSSHClient(const std::string& host, int port, const std::string& username,
                                                        const std::string& password, const std::string& keyfile,
                                                        const ClientOptions& options) {
  std::unique_ptr<ssh_key_struct, KeyFree> key;
  if (!keyfile.empty()) {
    // Read it ourselves first so that an unreadable file says why.
    auto content = kit::fsx::ReadFile(keyfile);
    if (!content) return std::unexpected(content.error());
    ssh_key k = nullptr;
    // An empty passphrase: an encrypted key fails here instead of prompting.
    if (ssh_pki_import_privkey_base64(content->c_str(), "", nullptr, nullptr, &k) != SSH_OK || k == nullptr)
      return Fail("ssh: cannot parse private key " + keyfile + " (an unencrypted private key is required)");
    key.reset(k);
  }
  SessionParams params{.host = host,
                       .port = port,
                       .username = username,
                       .password = password,
                       .key = key.get(),
                       .known_hosts_file = options.known_hosts_file};
  auto session = Session::Connect(params);
  if (!session) return std::unexpected(session.error());
  return std::make_shared<SshClient>(host, port, username, std::move(*session));
}

CmdResult SshClient::Execute(const std::string& line) {
  if (IsLocal()) return ExecShell(line);
  CmdResult result;
  auto channel = session_->OpenChannel();
  if (!channel) {
    result.err = channel.error();
    return result;
  }
  auto started = (*channel)->Exec(line);
  if (!started) {
    result.err = started.error();
    return result;
  }
  (void)(*channel)->SendEof();
  auto status = (*channel)->Wait(&result.out);
  if (!status) result.err = status.error();
  else result.err = ExitError(*status);
  return result;
}

kit::gerr::Result<void> SshClient::FileExists(const std::string& path) {
  auto r = Execute("test -f " + ShellQuote(path));
  if (!r.ok()) return std::unexpected(*r.err);
  return {};
}

kit::gerr::Result<std::string> SshClient::MD5(const std::string& path) {
  // md5sum's complaint about a missing file must not become the digest.
  auto r = Execute("md5sum " + ShellQuote(path) + " 2>/dev/null | cut -d ' ' -f1");
  if (!r.ok()) return std::unexpected(*r.err);
  return TrimSpace(r.out);
}

kit::gerr::Result<void> SshClient::Scp(const std::string& src, const std::string& target, bool is_dir) {
  auto made = Execute("mkdir -p -m 755 " + ShellQuote(target));
  if (!made.ok()) return std::unexpected(*made.err);
  return is_dir ? ScpDir(src, target) : ScpFile(src, target);
}

kit::gerr::Result<void> SshClient::ScpFile(const std::string& src, const std::string& target) {
  auto channel = session_->OpenChannel();
  if (!channel) return std::unexpected(channel.error());
  return CopyPath(src, target, **channel);
}

kit::gerr::Result<void> SshClient::ScpDir(const std::string& src, const std::string& target) {
  std::string dir = kit::path::Dir(src), last = kit::path::Base(src);
  auto id = NewUuidHex();
  if (!id) return std::unexpected(id.error());
  std::string archive = *id + ".tgz";
  // Built outside the source directory, so two copies of the same directory
  // never pack each other's half-written archive.
  auto tmp = TempDir::Make();
  if (!tmp) return std::unexpected(tmp.error());
  std::string local_archive = kit::path::Join({tmp->path(), archive});

  auto packed = ExecShell("cd " + ShellQuote(dir) + " && tar -zcf " + ShellQuote(local_archive) + " " +
                          (last == "*" ? std::string("*") : ShellQuote(last)));
  if (!packed.ok()) return std::unexpected(*packed.err);
  if (auto sent = ScpFile(local_archive, target); !sent) return sent;
  auto unpacked = Execute("cd " + ShellQuote(target) + " && tar -zxf " + ShellQuote(archive));
  if (!unpacked.ok()) return std::unexpected(*unpacked.err);
  (void)Execute("cd " + ShellQuote(target) + " && rm -rf " + ShellQuote(archive));
  return {};
}

kit::gerr::Result<void> CopyPath(const std::string& source, const std::string& target, Channel& channel) {
  kit::fsx::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kit::fsx::PosixError("open", source, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(kit::fsx::PosixError("stat", source, errno));
  std::string name = kit::path::Base(source);
  // The name ends the header line; a line feed in it would corrupt the protocol.
  if (name.find('\n') != std::string::npos) return Fail("scp: file name contains a line feed: " + source);

  if (auto started = channel.Exec("scp -t " + ShellQuote(target)); !started) return started;

  char header[64];
  int len = std::snprintf(header, sizeof header, "C%04o %lld ", static_cast<unsigned>(st.st_mode & 0777),
                          static_cast<long long>(st.st_size));
  std::optional<kit::gerr::Error> local_error;
  // Write failures (the sink quit) are not errors by themselves: the sink's
  // exit status tells. Stop writing at the first one.
  bool writing = static_cast<bool>(channel.Write(std::string(header, static_cast<size_t>(len)) + name + "\n"));
  std::vector<char> buf(256 * 1024);
  while (writing) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      local_error = kit::fsx::PosixError("read", source, errno);
      break;
    }
    if (n == 0) break;
    writing = static_cast<bool>(channel.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  if (writing && !local_error) writing = static_cast<bool>(channel.Write(std::string_view("\0", 1)));
  (void)channel.SendEof();
  auto status = channel.Wait(nullptr);
  if (!status) return std::unexpected(status.error());
  if (auto err = ExitError(*status)) return std::unexpected(*err);
  if (local_error) return std::unexpected(*local_error);
  if (!writing) return Fail("scp: the sink ended before the file was sent: " + source);
  return {};
}

}  // namespace internal::command
