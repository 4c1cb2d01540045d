#pragma once
// Fake SSH hosts for integration tests and the demo: one OpenSSH server per
// loopback address, each with its own host name, accounts (root, merx with
// password-less sudo, merxnosudo without), /usr/local/vantrel, remote work
// directory and failure switch directory /etc/merx-test (see ssh_hosts.sh).
// All of it lives in the hosts' directory and mount namespaces: the machine
// gets no account and no file outside that directory.
//
//   auto hosts = tools::hosts::SshHosts::Start({"127.0.0.2", "127.0.0.3"});
//   ASSERT_TRUE(hosts) << hosts.error().Text();
//   (*hosts)->Host(0).port ...
//
// The servers run on free ports in a fresh temporary directory, so several test
// binaries may use the same addresses at once. The destructor stops every
// server of that directory and removes it; should this process end without
// it, a watcher does the same (also when the process is interrupted while the
// hosts start).
// An SshHosts object is not shared between threads while it starts or stops;
// its accessors are const and may be read from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace tools::hosts {

struct FakeHost {
  std::string ip;
  int port = 0;
  std::string hostname;  // "fake-host1", "fake-host2", ... in start order
  std::string dir;       // this host's private directories on the machine
  std::string remote_parent;

  // Where a path seen inside the host lies on the machine: paths under
  // /usr/local/vantrel, /etc/merx-test and the remote parent are mapped to the
  // host's private directories; any other path is returned unchanged.
  std::string OnMachine(std::string_view path_in_host) const;
  // The failure switch directory /etc/merx-test of this host, on the machine.
  std::string SwitchDir() const { return dir + "/etc"; }
  std::string SshdLog() const { return dir + "/sshd.log"; }
  // Connections the server has accepted so far (from its log).
  int ConnectionCount() const;
};

class SshHosts {
 public:
  struct Options {
    std::vector<std::string> ips = {"127.0.0.2", "127.0.0.3"};
    // Privately mounted on every host; tests use RemoteMerxDir() below it.
    std::string remote_parent = "/opt/merx-hosts";
    // Every host listens on the same port number (an installation submits
    // one SSH port for all of its hosts).
    bool same_port = false;
  };

  static kit::gerr::Result<std::unique_ptr<SshHosts>> Start(Options options);
  static kit::gerr::Result<std::unique_ptr<SshHosts>> Start() { return Start(Options{}); }
  ~SshHosts();
  SshHosts(const SshHosts&) = delete;
  SshHosts& operator=(const SshHosts&) = delete;

  const std::vector<FakeHost>& Hosts() const { return hosts_; }
  const FakeHost& Host(size_t i) const { return hosts_.at(i); }

  const std::string& Dir() const { return dir_; }
  // known_hosts with an "[ip]:port" entry per host ("[localhost]:port" too for 127.0.0.1).
  const std::string& KnownHostsFile() const { return known_hosts_; }
  // Unencrypted private key accepted for root, merx and merxnosudo.
  const std::string& ClientKeyFile() const { return client_key_; }
  // A passphrase-protected private key (cannot be used without the passphrase).
  const std::string& EncryptedClientKeyFile() const { return client_key_encrypted_; }
  // "ssh-ed25519 AAAA..." of the key every host presents.
  const std::string& HostPublicKey() const { return host_key_; }
  // Password of the users "merx" (password-less sudo) and "merxnosudo" (no
  // sudo); new for every Start.
  const std::string& Password() const { return password_; }
  const std::string& RemoteParent() const { return remote_parent_; }
  // A remote work directory that lies inside every host's private mount.
  std::string RemoteMerxDir() const { return remote_parent_ + "/merx"; }

  // Stops the servers (also done by the destructor).
  void Stop();
  // Host `i` goes down: its server stops and every connection to it ends;
  // until StartHost its port refuses connections.
  kit::gerr::Result<void> StopHost(size_t i);
  // Host `i` comes back: its server starts again on the same address and
  // port, with the same host key and directories.
  kit::gerr::Result<void> StartHost(size_t i);

 private:
  SshHosts() = default;
  std::string dir_, known_hosts_, client_key_, client_key_encrypted_, host_key_, password_, remote_parent_;
  std::vector<FakeHost> hosts_;
  bool running_ = false;
};

}  // namespace tools::hosts
