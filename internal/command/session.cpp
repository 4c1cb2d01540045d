#include "internal/command/session.h"
#include "internal/command/host_key.h"
#include "internal/command/quote.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

namespace internal::command {
namespace {

using kit::gerr::Error;
using kit::gerr::Fail;

// Waits between polls: short while data flows, growing while a command is quiet.
constexpr int kMinPollMillis = 1;
constexpr int kMaxPollMillis = 20;
constexpr size_t kWriteChunk = 256 * 1024;
constexpr int kOpenAttempts = 10;

std::string Where(const SessionParams& p) { return p.host + ":" + std::to_string(p.port); }

std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 != 0) return std::to_string(wait.count()) + " ms";
  return std::to_string(wait.count() / 1000) + " s";
}

// What a command ended by a signal gives: the status a shell would show
// (128 plus the signal's number) and the signal's name as the server sent it.
// Only the names of the SSH protocol's own list have a number here; any other
// (OpenSSH sends "SIG@openssh.com" for every signal outside that list) gets
// no status: a number the process never had would mislead.
std::string SignalExitText(const std::string& signal, const std::string& reason) {
  static constexpr std::pair<std::string_view, int> kNumbers[] = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},  {"KILL", 9},
      {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}};
  std::string text = "Process exited from signal " + signal;
  for (const auto& [name, number] : kNumbers) {
    if (name == signal) text = "Process exited with status " + std::to_string(128 + number) + " from signal " + signal;
  }
  if (!reason.empty()) text += ". Reason was: " + reason;
  return text;
}

kit::gerr::Result<void> CheckHostKey(ssh_session s, const SessionParams& p) {
  const std::string file = KnownHostsFileOf(p.known_hosts_file);
  std::string add = "ssh-keyscan -p " + std::to_string(p.port) + " " + p.host + " >> " + file;
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK: return {};
    case SSH_KNOWN_HOSTS_CHANGED:
      return Fail("ssh: host key of " + Where(p) + " has CHANGED: it differs from the key recorded in " + file +
                  "; connection refused. If the host was reinstalled, remove the old entry (ssh-keygen -R '[" + p.host +
                  "]:" + std::to_string(p.port) + "' -f " + file + ") and add the new key after checking it (" + add +
                  ")");
    case SSH_KNOWN_HOSTS_OTHER:
      return Fail("ssh: host key of " + Where(p) + " is of another type than the key recorded in " + file +
                  "; connection refused. Check the host and replace its entry (" + add + ")");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: return Fail(UnknownHostKeys({{p.host, p.port}}, file));
    case SSH_KNOWN_HOSTS_ERROR:
    default: return Fail("ssh: checking the host key of " + Where(p) + " failed: " + ssh_get_error(s));
  }
}

// Keyboard-interactive with the password as the answer to every hidden prompt
// (servers that route passwords through PAM offer only this method).
int KbdintWithPassword(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), echo ? "" : password.c_str());
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

kit::gerr::Result<void> Authenticate(ssh_session s, const SessionParams& p) {
  if (!p.password.empty()) {
    if (ssh_userauth_password(s, nullptr, p.password.c_str()) == SSH_AUTH_SUCCESS) return {};
    if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) &&
        KbdintWithPassword(s, p.password) == SSH_AUTH_SUCCESS)
      return {};
  }
  if (p.key != nullptr && ssh_userauth_publickey(s, nullptr, p.key) == SSH_AUTH_SUCCESS) return {};
  std::string tried = p.password.empty() ? "" : "password";
  if (p.key != nullptr) tried += tried.empty() ? "publickey" : " publickey";
  return Fail("ssh: unable to authenticate " + p.username + " on " + Where(p) + ", attempted methods [" + tried + "]");
}

}  // namespace

Session::Session(ssh_session s, const SessionParams& p)
    : session_(s),
      fd_(ssh_get_fd(s)),
      where_(Where(p)),
      max_channels_(std::max(1, p.max_channels)),
      channel_wait_(p.channel_wait),
      free_slots_(max_channels_) {}

Session::~Session() {
  std::lock_guard lock(mu_);
  ssh_disconnect(session_);
  ssh_free(session_);
}

kit::gerr::Result<std::shared_ptr<Session>> Session::Connect(const SessionParams& p) {
  ssh_session s = ssh_new();
  if (s == nullptr) return Fail("ssh: cannot allocate a session");
  std::unique_ptr<ssh_session_struct, void (*)(ssh_session)> owner(s, [](ssh_session x) {
    ssh_disconnect(x);
    ssh_free(x);
  });
  unsigned int port = static_cast<unsigned int>(p.port);
  bool process_config = false;
  ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, p.username.c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  // The SCP sink answers every record before the next one goes: with Nagle's
  // algorithm each small record waits for the acknowledgement of the last
  // packet (measured: a third of the time of twenty small packages).
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  if (!p.known_hosts_file.empty()) {
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, p.known_hosts_file.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, p.known_hosts_file.c_str());
  }
  if (ssh_connect(s) != SSH_OK) return Fail("ssh: connect to " + Where(p) + " failed: " + ssh_get_error(s));
  if (auto ok = CheckHostKey(s, p); !ok) return std::unexpected(ok.error());
  if (auto ok = Authenticate(s, p); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Session>(new Session(owner.release(), p));
}

void Session::WaitForTraffic(int millis) {
  // Another thread may already have taken our data off the socket into the
  // channel's buffer, so the wait is bounded even when the socket stays quiet.
  pollfd pfd{fd_, POLLIN, 0};
  ::poll(&pfd, 1, millis);
}

void Session::ReleaseSlot() {
  {
    std::lock_guard lock(slots_mu_);
    ++free_slots_;
  }
  slots_cv_.notify_one();
}

kit::gerr::Result<std::unique_ptr<Channel>> Session::OpenChannel() {
  {
    std::unique_lock lock(slots_mu_);
    if (!slots_cv_.wait_for(lock, channel_wait_, [this] { return free_slots_ > 0; })) {
      return Fail("ssh: no free channel on " + where_ + " after waiting " + WaitText(channel_wait_) + ": all " +
                  std::to_string(max_channels_) +
                  " channels of the connection are held by commands that have not ended");
    }
    --free_slots_;
  }
  // The server counts a channel until it has processed our close, which can
  // lag behind an opening sent right after it: a refusal is retried a while.
  std::string why;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    std::lock_guard lock(mu_);
    ssh_channel ch = ssh_channel_new(session_);
    if (ch == nullptr) break;
    if (ssh_channel_open_session(ch) == SSH_OK) return std::unique_ptr<Channel>(new Channel(shared_from_this(), ch));
    why = ssh_get_error(session_);
    ssh_channel_free(ch);
    if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;
  }
  ReleaseSlot();
  return Fail("ssh: open channel failed: " + why);
}

bool Session::Closed() {
  std::lock_guard lock(mu_);
  return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

Channel::Channel(std::shared_ptr<Session> session, ssh_channel channel)
    : session_(std::move(session)), channel_(channel) {
  // Made by OpenChannel with the session's mutex held.
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_exit_signal_function = &Channel::OnExitSignal;
  ssh_add_channel_callbacks(channel_, &callbacks_);
}

void Channel::OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg, const char*,
                           void* self) {
  auto* channel = static_cast<Channel*>(self);
  channel->exit_signal_ = signal != nullptr ? signal : "";
  channel->exit_signal_message_ = errmsg != nullptr ? errmsg : "";
}

Channel::~Channel() {
  {
    std::lock_guard lock(session_->mu_);
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  session_->ReleaseSlot();
}

kit::gerr::Result<void> Channel::Exec(const std::string& command) {
  // The exec request carries a C string: a NUL would cut the line and the
  // host would run only its first part.
  if (auto checked = CheckLine(command); !checked) return checked;
  std::lock_guard lock(session_->mu_);
  if (ssh_channel_request_exec(channel_, command.c_str()) != SSH_OK)
    return Fail(std::string("ssh: start command failed: ") + ssh_get_error(session_->session_));
  return {};
}

kit::gerr::Result<void> Channel::SendEof() {
  std::lock_guard lock(session_->mu_);
  if (ssh_channel_send_eof(channel_) != SSH_OK)
    return Fail(std::string("ssh: close input failed: ") + ssh_get_error(session_->session_));
  return {};
}

namespace {

// Moves what has arrived on both streams into `out` (dropped when null); the
// session lock must be held. Returns whether anything arrived, or an error.
kit::gerr::Result<bool> ReadAvailable(ssh_session s, ssh_channel ch, std::string* out) {
  char buf[32768];
  bool any = false;
  for (int round = 0; round < 32; ++round) {  // bounded, so other channels get the lock
    bool got = false;
    for (int is_stderr = 0; is_stderr <= 1; ++is_stderr) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
      if (n == SSH_ERROR) return Fail(std::string("ssh: read failed: ") + ssh_get_error(s));
      if (n > 0) {
        if (out != nullptr) out->append(buf, static_cast<size_t>(n));
        got = true;
      }
    }
    if (!got) break;
    any = true;
  }
  return any;
}

}  // namespace

kit::gerr::Result<void> Channel::Write(std::string_view data) {
  ssh_session s = session_->session_;
  while (!data.empty()) {
    bool wrote = false;
    {
      std::lock_guard lock(session_->mu_);
      // The end of the command's output says nothing about its input (a
      // command may close its standard output and read on); a closed channel does.
      if (ssh_channel_is_closed(channel_)) return Fail("ssh: write failed: the channel is closed");
      uint32_t window = ssh_channel_window_size(channel_);
      if (window > 0) {
        size_t n = std::min<size_t>({window, data.size(), kWriteChunk});
        int rc = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(n));
        if (rc == SSH_ERROR) return Fail(std::string("ssh: write failed: ") + ssh_get_error(s));
        data.remove_prefix(static_cast<size_t>(rc));
        wrote = rc > 0;
      } else {
        // Window adjustments arrive as packets; reading processes them, and
        // one that arrived meanwhile lets the next round write at once.
        if (auto r = ReadAvailable(s, channel_, nullptr); !r) return std::unexpected(r.error());
        wrote = ssh_channel_window_size(channel_) > 0;
      }
    }
    if (!wrote) session_->WaitForTraffic(kMinPollMillis);
  }
  return {};
}

kit::gerr::Result<size_t> Channel::Read(char* buf, size_t size) {
  ssh_session s = session_->session_;
  int pause = kMinPollMillis;
  for (;;) {
    int n = 0;
    bool ended = false;
    {
      std::lock_guard lock(session_->mu_);
      char err[4096];
      int e;
      while ((e = ssh_channel_read_nonblocking(channel_, err, sizeof err, 1)) > 0)
        stderr_.append(err, static_cast<size_t>(e));
      if (e == SSH_ERROR) return Fail(std::string("ssh: read failed: ") + ssh_get_error(s));
      n = ssh_channel_read_nonblocking(channel_, buf, static_cast<uint32_t>(std::min<size_t>(size, 1 << 20)), 0);
      if (n == SSH_ERROR) return Fail(std::string("ssh: read failed: ") + ssh_get_error(s));
      // SSH_EOF (negative) or nothing yet.
      if (n <= 0) ended = ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
    }
    if (n > 0) return static_cast<size_t>(n);
    if (ended) return size_t{0};
    session_->WaitForTraffic(pause);
    pause = std::min(pause * 2, kMaxPollMillis);
  }
}

std::string Channel::TakeStderr() { return std::exchange(stderr_, {}); }

kit::gerr::Result<int> Channel::Wait(std::string* out) {
  ssh_session s = session_->session_;
  int pause = kMinPollMillis;
  for (;;) {
    bool ended = false;
    kit::gerr::Result<bool> got = false;
    {
      std::lock_guard lock(session_->mu_);
      got = ReadAvailable(s, channel_, out);
      if (got && !*got) ended = ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
    }
    if (!got) return std::unexpected(got.error());
    if (ended) break;
    if (*got) {
      pause = kMinPollMillis;
    } else {
      session_->WaitForTraffic(pause);
      pause = std::min(pause * 2, kMaxPollMillis);
    }
  }
  for (;;) {
    int status = -1;
    bool closed = false;
    std::string signal, reason;
    {
      std::lock_guard lock(session_->mu_);
      (void)ReadAvailable(s, channel_, out);
      // The status may arrive after the end of output; ask without blocking.
      ssh_set_blocking(s, 0);
      status = ssh_channel_get_exit_status(channel_);
      ssh_set_blocking(s, 1);
      closed = ssh_channel_is_closed(channel_);
      signal = exit_signal_;
      reason = exit_signal_message_;
    }
    if (status >= 0) return status;
    if (closed && !signal.empty()) return Fail(SignalExitText(signal, reason));
    if (closed) return Fail("wait: remote command exited without exit status or exit signal");
    session_->WaitForTraffic(pause);
    pause = std::min(pause * 2, kMaxPollMillis);
  }
}

}  // namespace internal::command
