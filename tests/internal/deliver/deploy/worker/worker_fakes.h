/*
 * Lets worker tests run with no network: FakeInitEnv hands out the FakeClient registered for each
 * IP and notes the order of connections, while each FakeClient keeps every command, checksum
 * request and copy it sees as a text line. FakeStorage holds one host config in memory and gives
 * fixed answers for the install flag and the org. Tests fill clients and give each client its
 * handler before the worker connects, then read Lines() and connected to check what was sent and
 * in what order.
 */
#pragma once
// In-memory stand-ins for the SSH worker's collaborators: hosts that answer
// commands from a handler, a host store, a connector and a log that keeps lines.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/command/client.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "internal/storage/storage.h"
#include "slog/logger.h"
#include "tests/testing/recording_logger.h"

namespace internal::deliver::deploy::worker::testing {

class FakeClient : public command::Client {
 public:
  using Handler = std::function<command::CmdResult(const std::string& line)>;
  explicit FakeClient(Handler handler) : handler_(std::move(handler)) {}

  // Records the line before calling the handler, so the command shows in Lines() whatever the
  // handler returns.
  command::CmdResult Execute(const std::string& line) override {
    Record(line);
    return handler_(line);
  }
  kit::gerr::Result<void> FileExists(const std::string& path) override {
    // Goes through Execute, so the check is recorded as "test -f <path>" and its outcome comes
    // from the handler; a failed result becomes the returned error.
    auto r = Execute("test -f " + path);
    if (!r.ok()) return std::unexpected(*r.err);
    return {};
  }
  kit::gerr::Result<std::string> MD5(const std::string& path) override {
    // Returns the value last given to SetRemoteMD5 whatever the path, so one client reports one
    // checksum for every file.
    Record("md5 " + path);
    std::lock_guard lock(mu_);
    return remote_md5_;
  }
  kit::gerr::Result<void> Scp(const std::string& src, const std::string& target, bool is_dir) override {
    // Copies nothing: it records the line, with " dir" appended for directories, and always
    // succeeds.
    Record("scp " + src + " -> " + target + (is_dir ? " dir" : ""));
    return {};
  }

  void SetRemoteMD5(std::string sum) {
    std::lock_guard lock(mu_);
    remote_md5_ = std::move(sum);
  }
  // Returns a copy taken under the lock, so a test can read it while other threads still record.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Record(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  Handler handler_;
  // Mutable so the const Lines() can lock it; it guards lines_ and remote_md5_, but not handler_.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string remote_md5_;
};

class FakeStorage : public storage::IStorage {
 public:
  storage::HostConfig hosts;
  int64_t org = 12345;

  kit::gerr::Result<storage::HostConfig> GetHostConfig() const override { return hosts; }
  // The install is always reported as not done, and the two setters below accept their values and
  // drop them.
  kit::gerr::Result<bool> GetInstallDone() const override { return false; }
  kit::gerr::Result<int64_t> GetOrg() const override { return org; }
  kit::gerr::Result<void> SaveHostConfig(const storage::HostConfig& c) const override {
    // The interface's save is const, so the cast is what lets a saved config be read back through
    // hosts.
    const_cast<FakeStorage*>(this)->hosts = c;
    return {};
  }
  kit::gerr::Result<void> SetInstallDone() const override { return {}; }
  kit::gerr::Result<void> SetOrg(int64_t) const override { return {}; }
};

class FakeInitEnv : public IInitEnv {
 public:
  std::map<std::string, std::shared_ptr<FakeClient>> clients;  // by IP
  std::vector<std::string> connected;                          // IPs, in connection order
  int ip_probes = 0;

  kit::gerr::Result<std::string> initMerxIp(int, const std::string& ip) override {
    ++ip_probes;
    return ip == "127.0.0.1" ? std::string("127.0.0.1") : std::string("10.0.0.1");
  }
  kit::gerr::Result<std::shared_ptr<command::Client>> newSSHClient(const std::string& host, int, const std::string&,
                                                                  const std::string&, const std::string&) override {
    auto it = clients.find(host);
    // An IP with no entry in clients fails like an unreachable host and is not added to connected.
    if (it == clients.end()) return kit::gerr::Fail("ssh: connect to " + host + " failed");
    connected.push_back(host);
    return std::static_pointer_cast<command::Client>(it->second);
  }
};

using tests::testing::RecordingLogger;

}  // namespace internal::deliver::deploy::worker::testing
