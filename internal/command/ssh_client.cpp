#include "internal/command/ssh_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string_view>

#include "internal/command/quote.h"
#include "internal/command/scp_sink.h"
#include "internal/command/text.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"

namespace internal::command {
namespace {

using kit::gerr::Fail;

// The host's SCP sink in recursive mode, keeping modes exactly; the target
// directory must exist. The quoted target follows.
constexpr std::string_view kSinkCommand = "scp -r -p -d -t -- ";

std::optional<kit::gerr::Error> ExitError(int status) {
  if (status == 0) return std::nullopt;
  return kit::gerr::Error("Process exited with status " + std::to_string(status));
}

// One line of md5sum's output as (file name, digest): "DIGEST  NAME", or with
// a leading backslash when the name has a backslash, line feed or carriage
// return in it, written as "\\", "\n" and "\r". Nothing for another line.
std::optional<std::pair<std::string, std::string>> ParseDigestLine(std::string_view line) {
  bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || line.size() < space + 2) return std::nullopt;
  std::string digest(line.substr(0, space));
  std::string_view raw = line.substr(space + 2);  // after " " and the mode mark (" " or "*")
  std::string name;
  for (size_t k = 0; k < raw.size(); ++k) {
    if (!escaped || raw[k] != '\\' || k + 1 == raw.size()) {
      name += raw[k];
      continue;
    }
    char next = raw[++k];
    name += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return std::pair{std::move(name), std::move(digest)};
}

// The longest line md5sum writes for `path`: a leading backslash when the
// name needs escapes, the digest, two marks, the name with every backslash,
// line feed and carriage return escaped, and the line feed.
size_t DigestLineBound(std::string_view path) {
  size_t escapes = 0;
  for (char ch : path) escapes += ch == '\\' || ch == '\n' || ch == '\r';
  return 1 + 32 + 2 + path.size() + escapes + 1;
}

// How many files one md5sum of the parallel digests may take so that all it
// writes fits one buffer of its standard output, written at its exit in one
// write: lines of parallel md5sum processes then never mix on the shared
// output (writes to a pipe of up to 4096 bytes are atomic; 1024 leaves room
// for C libraries with smaller stdio buffers). At least one file: a single
// line longer than that (a name near the path length limit) may still be
// split; it then matches no local archive and the package is sent again.
size_t FilesPerDigestProcess(std::span<const DirCopy> copies, std::span<const size_t> checked) {
  constexpr size_t kOutputBytes = 1024;
  size_t longest = 0;
  for (size_t i : checked) longest = std::max(longest, DigestLineBound(copies[i].check_path));
  return std::max<size_t>(1, kOutputBytes / std::max<size_t>(1, longest));
}

// Tells the observer about the copies of one stream.
struct CopyReport {
  const DirCopyObserver& observer;

  void Start(size_t i) const {
    if (observer.started) observer.started(i);
  }
  void End(size_t i, const DirCopyEnd& e) const {
    if (observer.ended) observer.ended(i, e);
  }
  // Every copy of `rest` starts and fails with `err`; none is left for
  // another stream.
  std::vector<size_t> FailAll(std::span<const size_t> rest, const kit::gerr::Error& err) const {
    for (size_t i : rest) {
      Start(i);
      End(i, DirCopyEnd{false, err});
    }
    return {};
  }
};

// The one command of a copy stream: the digests of the files asked about
// that exist, ended by an empty line; then a loop that reads a target
// directory line, makes the directory and runs the sink there until its
// closing E record; a directory that cannot be made is answered as a refused
// record. `checked` gets the copies whose digests it asks for, in order.
//
// The digests are read by up to one md5sum process per processor of the
// host at once, each given an equal share of the files: reading the archives
// is most of a redelivery of unchanged packages, and a process per file would
// cost more than the digests of small files. Without nproc or xargs the host
// reads them in one md5sum.
std::string CopyStreamCommand(std::span<const DirCopy> copies, std::span<const size_t> order,
                              std::vector<size_t>& checked) {
  std::string line;
  for (size_t i : order) {
    if (copies[i].check_path.empty() || !copies[i].digest) continue;
    if (checked.empty()) line = "set --; for f in";
    line += " " + ShellQuote(copies[i].check_path);
    checked.push_back(i);
  }
  if (!checked.empty()) {
    const std::string most = std::to_string(FilesPerDigestProcess(copies, checked));
    line += R"sh(; do [ -f "$f" ] && set -- "$@" "$f"; done; if [ $# -eq 0 ]; then :; )sh"
            R"sh(elif p=$(nproc 2>/dev/null) && command -v xargs >/dev/null 2>&1; then )sh"
            R"sh(n=$(( ($# + p - 1) / p )); [ "$n" -le )sh" +
            most + " ] || n=" + most +
            R"sh(; printf '%s\0' "$@" | xargs -0 -P "$p" -n "$n" md5sum -- 2>/dev/null; )sh"
            R"sh(else md5sum -- "$@" 2>/dev/null; fi; )sh";
  }
  line += "echo; ";
  // A sink that ends otherwise than by its closing record or with refusals
  // (status 1), and a line that is no absolute path, end the loop: the rest of
  // the input is never read as target lines.
  line +=
      R"sh(while IFS= read -r t; do case $t in /*) ;; *) exit 1 ;; esac; )sh"
      R"sh(if m=$(mkdir -p -m 755 -- "$t" 2>&1); then )sh" +
      std::string(kSinkCommand) +
      R"sh("$t" || [ $? -eq 1 ] || exit; else printf '\1%s\n' "mkdir: $(printf '%s' "$m" | head -n 1)"; fi; done)sh";
  return line;
}

// The digest lines the command writes first, up to its empty line: the
// host's digests by file (a file it could not read has none).
kit::gerr::Result<std::map<std::string, std::string>> ReadHostDigests(SinkStream& sink, size_t asked) {
  std::map<std::string, std::string> sums;
  for (size_t n = 0;; ++n) {
    auto sum = sink.ReadLine();
    if (!sum) return std::unexpected(sink.BrokenReason(sum.error()));
    if (sum->empty()) return sums;
    if (n == asked) return Fail("scp: the host listed more digests than asked for");
    if (auto entry = ParseDigestLine(*sum)) sums.insert(std::move(*entry));
  }
}

// How the digests decide `copy` before anything is sent: not needed when
// the local digest equals the host's, failed when the local one cannot be
// had; nothing when it is to be sent. The local digest is computed only
// where the host's can match it.
std::optional<DirCopyEnd> DigestDecision(const DirCopy& copy, const std::map<std::string, std::string>& sums) {
  auto remote = sums.find(copy.check_path);
  if (!copy.digest || remote == sums.end()) return std::nullopt;
  auto local = copy.digest();
  if (!local) return DirCopyEnd{false, local.error()};
  if (*local == remote->second) return DirCopyEnd{true, std::nullopt};
  return std::nullopt;
}

// Sends `copy`'s source into its target directory, first moving the running
// sink (at `sink_at`) there when it runs in another one.
std::optional<SinkError> SendCopy(SinkStream& sink, std::optional<std::string>& sink_at, const DirCopy& copy) {
  if (copy.target.find('\n') != std::string::npos) {
    return SinkError{kit::gerr::Error("scp: target directory contains a line feed: " + copy.target)};
  }
  if (sink_at != copy.target) {
    if (sink_at) {
      std::optional<SinkError> closed = sink.Send("E\n");
      if (!closed) closed = sink.ReadAck();
      sink_at.reset();
      if (closed) return closed;
    }
    if (auto failed = sink.Send(copy.target + "\n")) return failed;
    if (auto failed = sink.ReadAck()) return failed;
    sink_at = copy.target;
  }
  return sink.SendTree(copy.source, kit::path::Base(copy.source));
}

}  // namespace

kit::gerr::Result<std::shared_ptr<Client>> NewSSHClient(const std::string& host, int port, const std::string& username,
                                                        const std::string& password, const std::string& keyfile,
                                                        const ClientOptions& options) {
  SshClient::Key key;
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
                       .known_hosts_file = options.known_hosts_file,
                       .channel_wait = options.channel_wait};
  auto session = Session::Connect(params);
  if (!session) return std::unexpected(session.error());
  return std::make_shared<SshClient>(host, std::move(params), std::move(key), std::move(*session));
}

SshClient::SshClient(std::string host, SessionParams params, Key key, std::shared_ptr<Session> session)
    : host_(std::move(host)), key_(std::move(key)), params_(std::move(params)), session_(std::move(session)) {}

kit::gerr::Result<std::unique_ptr<Channel>> SshClient::OpenChannel() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(session_mu_);
    session = session_;
  }
  auto channel = session->OpenChannel();
  if (channel || !session->Closed()) return channel;
  auto fresh = Reconnect(session);
  if (!fresh) return std::unexpected(fresh.error());
  return (*fresh)->OpenChannel();
}

kit::gerr::Result<std::shared_ptr<Session>> SshClient::Reconnect(const std::shared_ptr<Session>& closed) {
  {
    std::lock_guard lock(session_mu_);
    if (session_ != closed) return session_;
  }
  // No lock is held while connecting: threads that found the connection
  // closed at the same time may each connect, and the first one kept serves
  // them all (the others' connections are closed again at once).
  auto fresh = Session::Connect(params_);
  if (!fresh) {
    return kit::gerr::Wrapped(
        "ssh: the connection to " + params_.host + ":" + std::to_string(params_.port) + " was lost; connecting again",
        fresh.error());
  }
  std::lock_guard lock(session_mu_);
  if (session_ == closed) session_ = std::move(*fresh);
  return session_;
}

CmdResult SshClient::Execute(const std::string& line) {
  if (IsLocal()) return ExecShell(line);
  CmdResult result;
  auto channel = OpenChannel();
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
  if (!status) {
    result.err = status.error();
  } else {
    result.exit_status = *status;
    result.err = ExitError(*status);
  }
  return result;
}

kit::gerr::Result<void> SshClient::FileExists(const std::string& path) {
  auto r = Execute("test -f " + ShellQuote(path));
  if (!r.ok()) return std::unexpected(*r.err);
  return {};
}

kit::gerr::Result<std::string> SshClient::MD5(const std::string& path) {
  // The file is read through a redirection, so its name is never taken for an
  // option nor escaped in the output; the shell's complaint about a missing
  // file must not become the digest.
  auto r = Execute("{ md5sum < " + ShellQuote(path) + "; } 2>/dev/null | cut -d ' ' -f1");
  if (!r.ok()) return std::unexpected(*r.err);
  return TrimSpace(r.out);
}

kit::gerr::Result<void> SshClient::Scp(const std::string& src, const std::string& target, bool is_dir) {
  // A remote host makes the directory and starts the sink in one command.
  if (is_dir && !IsLocal()) return SendDir(src, target, true);
  auto made = Execute("mkdir -p -m 755 -- " + ShellQuote(target));
  if (!made.ok()) return std::unexpected(*made.err);
  return is_dir ? ScpDir(src, target) : ScpFile(src, target);
}

kit::gerr::Result<void> SshClient::ScpFile(const std::string& src, const std::string& target) {
  auto channel = OpenChannel();
  if (!channel) return std::unexpected(channel.error());
  return CopyPath(src, target, **channel);
}

kit::gerr::Result<void> SshClient::ScpDir(const std::string& src, const std::string& target) {
  return SendDir(src, target, false);
}

kit::gerr::Result<void> SshClient::SendDir(const std::string& src, const std::string& target, bool make_target) {
  std::vector<std::pair<std::string, std::string>> items;  // local path, name on the host
  if (kit::path::Base(src) == "*") {
    std::string dir = kit::path::Dir(src);
    auto names = DirEntries(dir);
    if (!names) return std::unexpected(names.error());
    for (const std::string& n : *names) items.emplace_back(kit::path::Join({dir, n}), n);
    if (items.empty()) return Fail("scp: nothing to copy: " + dir + " is empty");
  } else {
    items.emplace_back(src, kit::path::Base(src));
  }
  auto channel = OpenChannel();
  if (!channel) return std::unexpected(channel.error());
  std::string line = std::string(kSinkCommand) + ShellQuote(target);
  if (make_target) line = "mkdir -p -m 755 -- " + ShellQuote(target) + " && exec " + line;
  if (auto started = (*channel)->Exec(line); !started) return started;
  SinkStream sink(**channel);
  if (auto e = sink.ReadAck()) return std::unexpected(e->err);
  for (const auto& [path, name] : items) {
    if (auto e = sink.SendTree(path, name)) return std::unexpected(e->err);
  }
  (void)(*channel)->SendEof();
  auto status = (*channel)->Wait(nullptr);
  if (!status) return std::unexpected(status.error());
  if (auto err = ExitError(*status)) return std::unexpected(*err);
  return {};
}

void SshClient::CopyDirs(std::span<const DirCopy> copies, const DirCopyObserver& observer) {
  // A host that runs its commands here takes its digests and directories here too.
  // The stream names its targets by absolute path only.
  bool absolute = std::all_of(copies.begin(), copies.end(), [](const DirCopy& c) { return c.target.starts_with('/'); });
  if (IsLocal() || !absolute) return Client::CopyDirs(copies, observer);
  std::vector<size_t> pending(copies.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  // Each stream ends every copy it starts; one that breaks hands the copies it
  // did not reach to a fresh stream.
  while (!pending.empty()) pending = CopyStream(copies, pending, observer);
}

std::vector<size_t> SshClient::CopyStream(std::span<const DirCopy> copies, std::span<const size_t> order,
                                          const DirCopyObserver& observer) {
  const CopyReport report{observer};
  std::vector<size_t> checked;
  const std::string line = CopyStreamCommand(copies, order, checked);
  auto channel = OpenChannel();
  if (!channel) return report.FailAll(order, channel.error());
  if (auto started = (*channel)->Exec(line); !started) return report.FailAll(order, started.error());
  SinkStream sink(**channel);
  auto sums = ReadHostDigests(sink, checked.size());
  if (!sums) return report.FailAll(order, sums.error());

  std::optional<std::string> sink_at;  // the target of the running sink
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    report.Start(i);
    if (auto decided = DigestDecision(copies[i], *sums)) {
      report.End(i, *decided);
      continue;
    }
    auto failed = SendCopy(sink, sink_at, copies[i]);
    report.End(i, failed ? DirCopyEnd{false, failed->err} : DirCopyEnd{});
    // A broken stream hands the copies it did not reach to a fresh one.
    if (failed && failed->broken) {
      return std::vector<size_t>(order.begin() + static_cast<std::ptrdiff_t>(k) + 1, order.end());
    }
  }
  if (sink_at && !sink.Send("E\n")) (void)sink.ReadAck();
  (void)(*channel)->SendEof();
  (void)(*channel)->Wait(nullptr);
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

  if (auto started = channel.Exec("scp -t -- " + ShellQuote(target)); !started) return started;

  char header[64];
  int len = std::snprintf(header, sizeof header, "C%04o %lld ", static_cast<unsigned>(st.st_mode & 0777),
                          static_cast<long long>(st.st_size));
  std::optional<kit::gerr::Error> local_error;
  // Write failures (the sink quit) are not errors by themselves: the sink's
  // exit status tells. Stop writing at the first one.
  bool writing = static_cast<bool>(channel.Write(std::string(header, static_cast<size_t>(len)) + name + "\n"));
  std::vector<char> buf(256 * 1024);
  while (writing) {
    auto n = kit::fsx::Read(fd.get(), buf.data(), buf.size(), source);
    if (!n) {
      local_error = n.error();
      break;
    }
    if (*n == 0) break;
    writing = static_cast<bool>(channel.Write(std::string_view(buf.data(), *n)));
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
