#pragma once
// A command client for one remote host over one SSH connection: commands,
// file checks, digests and SCP copies of files and directories. Thread safety:
// every operation may be called from several threads at once; they share the
// connection (see session.h) and each uses channels of its own.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/command/client.h"
#include "internal/command/session.h"

namespace internal::command {

// The SSH implementation of Client (made by NewSSHClient). Thread-safe; the
// connection stays open for the object's life. A connection found closed (the
// host went down, or dropped it) is opened again, with the same parameters and
// host-key check, when the next operation needs a channel; an operation that
// was under way when it broke is not repeated: it fails with the connection's
// error. Threads that find it closed at the same time may each connect again;
// one connection is kept.
class SshClient : public Client {
 public:
  struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
  };
  using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

  // `host` as it was dialled: "localhost" and "127.0.0.1" run commands here.
  // `params` made `session`; its key, when set, is `key`, kept for connecting
  // again.
  SshClient(std::string host, SessionParams params, Key key, std::shared_ptr<Session> session);

  CmdResult Execute(const std::string& line) override;
  kit::gerr::Result<void> FileExists(const std::string& path) override;
  kit::gerr::Result<std::string> MD5(const std::string& path) override;
  kit::gerr::Result<void> Scp(const std::string& src, const std::string& target, bool is_dir) override;
  // One session channel for all of them: the digests of every archive asked
  // about come back first, then one recursive sink stream carries the copies
  // that are needed, each into its own target directory. A stream that breaks
  // fails the copy being sent; the copies after it go in a fresh stream.
  void CopyDirs(std::span<const DirCopy> copies, const DirCopyObserver& observer) override;

  // One file into the existing directory `target`, through the host's SCP sink.
  kit::gerr::Result<void> ScpFile(const std::string& src, const std::string& target);
  // A directory (or every entry of "<dir>/*", dot files included) sent into
  // the existing directory `target` through the host's SCP sink in recursive
  // mode: no archive on either side. Modes arrive as they are here; links and
  // special files inside are refused; an empty "<dir>/*" is an error.
  kit::gerr::Result<void> ScpDir(const std::string& src, const std::string& target);

 private:
  // ScpDir, making `target` first (in the same command) when asked.
  kit::gerr::Result<void> SendDir(const std::string& src, const std::string& target, bool make_target);
  // One stream over the copies in `order`; returns those it did not reach.
  std::vector<size_t> CopyStream(std::span<const DirCopy> copies, std::span<const size_t> order,
                                 const DirCopyObserver& observer);
  bool IsLocal() const { return host_ == "localhost" || host_ == "127.0.0.1"; }
  // A channel on the connection; a connection found closed is opened again
  // first.
  kit::gerr::Result<std::unique_ptr<Channel>> OpenChannel();
  // The connection that replaces `closed` (made now, or by another thread
  // meanwhile).
  kit::gerr::Result<std::shared_ptr<Session>> Reconnect(const std::shared_ptr<Session>& closed);

  const std::string host_;
  const Key key_;
  const SessionParams params_;
  mutable std::mutex session_mu_;  // guards session_
  std::shared_ptr<Session> session_;
};

// The file half of an SCP transfer on `channel`: starts "scp -t -- <target>",
// sends the header "C<mode %04o> <size> <name>\n", the bytes and one zero byte,
// closes the input and takes the sink's exit status as the result. The sink's
// acknowledgements are not read.
kit::gerr::Result<void> CopyPath(const std::string& source, const std::string& target, Channel& channel);

}  // namespace internal::command
