#pragma once
// One SSH connection shared by several threads, and the channels opened on it.
//
// A libssh session is not thread-safe, so every libssh call on a session or on
// one of its channels is made with the session's mutex held. Reads are
// non-blocking and the mutex is released between polls, so a command that
// runs for a long time does not stall the other channels of the connection.
// The number of channels open at once is bounded (OpenSSH's servers allow 10
// per connection by default); further openings wait for a free slot, for a
// bounded time: commands that never end hold their slots, and every later
// operation on the host would otherwise wait for them too.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace internal::command {

class Channel;

struct SessionParams {
  std::string host;
  int port = 22;
  std::string username;
  std::string password;   // tried first when not empty
  ssh_key key = nullptr;  // tried next when set (not owned)
  // Empty: libssh's defaults, the account's ~/.ssh/known_hosts (home from the
  // password database, host_key.h) and /etc/ssh/ssh_known_hosts.
  std::string known_hosts_file;
  // Below OpenSSH's default MaxSessions (10), leaving room for closes in flight.
  int max_channels = 8;
  // How long an opening waits for a free slot before it fails, naming the host
  // (NewSSHClient passes ClientOptions::channel_wait).
  std::chrono::milliseconds channel_wait{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Connects, checks the host key and authenticates.
  static kit::gerr::Result<std::shared_ptr<Session>> Connect(const SessionParams& params);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new session channel. Waits while all channel slots are taken, at most
  // the session's channel wait; then fails with an error naming the host.
  kit::gerr::Result<std::unique_ptr<Channel>> OpenChannel();
  // True once the connection is closed (the host ended it or it broke); a
  // closed session stays closed.
  bool Closed();

 private:
  friend class Channel;
  Session(ssh_session s, const SessionParams& params);
  // Waits (without the lock) until the socket may have news, or `millis`.
  void WaitForTraffic(int millis);
  void ReleaseSlot();

  std::mutex mu_;  // guards every libssh call on session_ and its channels
  ssh_session session_;
  int fd_ = -1;

  const std::string where_;  // "host:port", for errors
  const int max_channels_;
  const std::chrono::milliseconds channel_wait_;
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  int free_slots_;  // guarded by slots_mu_
};

// One exec channel. All methods are for the one thread that owns the channel.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  kit::gerr::Result<void> Exec(const std::string& command);
  // Writes all of `data` to the command's standard input.
  kit::gerr::Result<void> Write(std::string_view data);
  kit::gerr::Result<void> SendEof();
  // Reads what the command wrote to its standard output, at most `size` bytes,
  // waiting until there is some; 0 at the end of the output. Standard error
  // arriving meanwhile is kept (see TakeStderr), so a chatty error stream
  // never blocks the command.
  kit::gerr::Result<size_t> Read(char* buf, size_t size);
  // What Read set aside from standard error so far; emptied by the call.
  std::string TakeStderr();
  // Reads standard output and standard error until the command's end, appending
  // both to `out` in arrival order (discarded when `out` is null), and returns
  // its exit status. A command that ended without a status is an error, which
  // names the signal when one ended it ("Process exited with status 143 from
  // signal TERM"; "Process exited from signal SIG@openssh.com" for a signal
  // whose number the server did not tell).
  kit::gerr::Result<int> Wait(std::string* out);

 private:
  friend class Session;
  Channel(std::shared_ptr<Session> session, ssh_channel channel);
  static void OnExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char* lang,
                           void* self);

  std::shared_ptr<Session> session_;
  ssh_channel channel_;
  std::string stderr_;
  // Set by libssh while the session's mutex is held; read under it too.
  ssh_channel_callbacks_struct callbacks_{};
  std::string exit_signal_;  // without "SIG"; empty when none arrived
  std::string exit_signal_message_;
};

}  // namespace internal::command
