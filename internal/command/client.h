#pragma once
// A connected host. Operations may be called from several threads at once;
// each one uses its own channel on the shared connection.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/command/local.h"
#include "kit/gerr/error.h"

namespace internal::command {

// One directory for Client::CopyDirs.
struct DirCopy {
  std::string source;      // local directory; it arrives as target/<its last element>
  std::string target;      // directory on the host (made like Scp makes it)
  std::string check_path;  // file on the host whose MD5 ...
  // ... equal to this digest means the copy is not needed. Called on the
  // calling thread when the copy's turn comes, and only when the host has that
  // file (a digest that cannot match is not computed); an error fails the copy.
  // Unset: always copy.
  std::function<kit::gerr::Result<std::string>()> digest;
};

// How one DirCopy ended: not needed, copied (no error), or failed.
struct DirCopyEnd {
  bool unchanged = false;
  std::optional<kit::gerr::Error> err;
};

// Told about every copy of a CopyDirs call, in order, on the calling thread:
// `started` once a copy's turn comes, then `ended` once.
struct DirCopyObserver {
  std::function<void(size_t index)> started;
  std::function<void(size_t index, const DirCopyEnd& end)> ended;
};

class Client {
 public:
  virtual ~Client() = default;

  // Runs a shell line on the host (on this machine for "localhost" and
  // "127.0.0.1"). A non-zero exit status is an error; the output is kept.
  virtual CmdResult Execute(const std::string& line) = 0;
  // No error when a regular file exists at the path.
  virtual kit::gerr::Result<void> FileExists(const std::string& path) = 0;
  // MD5 digest of a file on the host; "" (and no error) when it is missing.
  virtual kit::gerr::Result<std::string> MD5(const std::string& path) = 0;
  // Creates `target` (mkdir -p -m 755) and copies `src` into it. With `is_dir`
  // set, `src` is a directory (copied with its content) or "<dir>/*" (the
  // directory's entries copied directly into `target`); otherwise one file.
  virtual kit::gerr::Result<void> Scp(const std::string& src, const std::string& target, bool is_dir) = 0;

  // Copies each directory (as Scp does with is_dir) unless the host's file at
  // `check_path` has the MD5 `digest()`, one after another in the given order;
  // every copy ends, successfully or not, before the call returns, and a failed
  // one does not stop the others. This version takes MD5 and then Scp for each
  // copy; a client may do the same in fewer round trips.
  virtual void CopyDirs(std::span<const DirCopy> copies, const DirCopyObserver& observer);
};

struct ClientOptions {
  // Known host keys to check the host's key against; empty: the user's
  // ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts.
  std::string known_hosts_file;
  // How long an operation waits for one of the connection's channels while
  // all are taken; then it fails with an error naming the host. Long enough
  // for the slow operations of a healthy host (a large package copy holds its
  // channel for minutes): slots taken longer are held by commands that do not
  // end, which would otherwise hold every later operation on the host.
  std::chrono::milliseconds channel_wait = std::chrono::minutes(10);
};

// Connects to host:port as `username`, trying the password (when not empty)
// and then the unencrypted private key in `keyfile` (when not empty; it is read
// before any connection is made). A host key that is unknown or differs from
// the recorded one refuses the connection. No time-out of its own.
kit::gerr::Result<std::shared_ptr<Client>> NewSSHClient(const std::string& host, int port, const std::string& username,
                                                        const std::string& password, const std::string& keyfile,
                                                        const ClientOptions& options = {});

}  // namespace internal::command
