#pragma once
// Hosts that answer commands from a handler instead of over SSH: FakeClient
// (one host's connection, recording every command line) and FakeInitEnv (the
// SSH worker's connector, handing out the test's clients by IP). Thread-safe:
// hosts are connected and commanded from several threads at once; the
// switches are set before use.
//
//   auto host = std::make_shared<tests::testing::FakeClient>([](const std::string&) { return CmdResult{}; });
//   auto connector = std::make_shared<tests::testing::FakeInitEnv>();
//   connector->clients["10.0.0.1"] = host;

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/command/client.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"

namespace tests::testing {

namespace command = internal::command;

class FakeClient : public command::Client {
 public:
  using Handler = std::function<command::CmdResult(const std::string& line)>;
  explicit FakeClient(Handler handler) : handler_(std::move(handler)) {}

  command::CmdResult Execute(const std::string& line) override {
    Record(line);
    return handler_(line);
  }
  kit::gerr::Result<void> FileExists(const std::string& path) override {
    auto r = Execute("test -f " + path);
    if (!r.ok()) return std::unexpected(*r.err);
    return {};
  }
  kit::gerr::Result<std::string> MD5(const std::string& path) override {
    Record("md5 " + path);
    std::lock_guard lock(mu_);
    return remote_md5_;
  }
  kit::gerr::Result<void> Scp(const std::string& src, const std::string& target, bool is_dir) override {
    Record("scp " + src + " -> " + target + (is_dir ? " dir" : ""));
    return {};
  }

  void SetRemoteMD5(std::string sum) {
    std::lock_guard lock(mu_);
    remote_md5_ = std::move(sum);
  }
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
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string remote_md5_;
};

// Hosts are connected from several threads at once (Ready readies them in
// parallel); `clients` is set up before.
class FakeInitEnv : public internal::deliver::deploy::worker::IInitEnv {
 public:
  std::map<std::string, std::shared_ptr<FakeClient>> clients;  // by IP
  // The service's address as seen from the host asked (by IP); "10.0.0.1" for
  // one not listed, "127.0.0.1" for 127.0.0.1.
  std::map<std::string, std::string> server_ips;
  int ip_probes = 0;  // asked once per host list, before its hosts are connected
  // Hosts whose connection fails with this error (by IP), and the known-hosts
  // file their refusals name.
  std::map<std::string, kit::gerr::Error> refusals;
  std::string known_hosts = "/home/op/.ssh/known_hosts";

  kit::gerr::Result<std::string> initMerxIp(int, const std::string& ip) override {
    ++ip_probes;
    if (auto it = server_ips.find(ip); it != server_ips.end()) return it->second;
    return ip == "127.0.0.1" ? std::string("127.0.0.1") : std::string("10.0.0.1");
  }
  kit::gerr::Result<std::shared_ptr<command::Client>> newSSHClient(const std::string& host, int, const std::string&,
                                                                   const std::string&, const std::string&) override {
    if (auto refused = refusals.find(host); refused != refusals.end()) return std::unexpected(refused->second);
    auto it = clients.find(host);
    if (it == clients.end()) return kit::gerr::Fail("ssh: connect to " + host + " failed");
    std::lock_guard lock(mu_);
    connected_.push_back(host);
    return std::static_pointer_cast<command::Client>(it->second);
  }
  std::string knownHostsFile() const override { return known_hosts; }
  // The IPs of every connection made, sorted: hosts connect at the same time.
  std::vector<std::string> Connected() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> sorted = connected_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  mutable std::mutex mu_;  // guards connected_
  std::vector<std::string> connected_;
};

}  // namespace tests::testing
