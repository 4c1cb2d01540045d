/*
 * Drives an external shell script (path from MERIX_SSH_HOSTS_SCRIPT) through std::system for
 * start, stop, stop-host and start-host. Start makes a fresh temporary directory and runs the
 * script's start. It then fills SshHosts from the key=value lines the script writes to hosts.conf,
 * one "host" line per address. FakeHost maps in-host paths onto its private directory and counts
 * accepted connections from the sshd log. The destructor runs stop and then deletes the directory.
 */
#include "tools/hosts/ssh_hosts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"

namespace tools::hosts {
namespace {

// Temporary paths and addresses given to the script contain no quote.
std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// A nonzero status from std::system, including a shell that cannot run the script, becomes an
// error carrying the raw status.
kit::gerr::Result<void> RunScript(const std::string& args) {
  std::string line = Quote(MERIX_SSH_HOSTS_SCRIPT) + " " + args;
  int rc = std::system(line.c_str());
  if (rc != 0) return kit::gerr::Fail("ssh_hosts.sh " + args + " failed with status " + std::to_string(rc));
  return {};
}

// Matches the root itself or the root followed by '/', so "/etc/merx-test2" is not under
// "/etc/merx-test". On a match, rest keeps its leading slash ("/bin/x"), ready to append.
bool Under(std::string_view path, std::string_view root, std::string* rest) {
  if (path == root) {
    *rest = "";
    return true;
  }
  if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') {
    *rest = std::string(path.substr(root.size()));
    return true;
  }
  return false;
}

}  // namespace

// Cleaning first lets paths with "..", "." or doubled slashes match the roots. Example:
// "/usr/local/vantrel/bin/x" becomes dir + "/vantrel/bin/x".
std::string FakeHost::OnMachine(std::string_view path_in_host) const {
  std::string clean = kit::path::Clean(path_in_host), rest;
  if (Under(clean, "/usr/local/vantrel", &rest)) return dir + "/vantrel" + rest;
  if (Under(clean, "/etc/merx-test", &rest)) return dir + "/etc" + rest;
  if (Under(clean, remote_parent, &rest)) return dir + "/remote" + rest;
  return clean;
}

int FakeHost::ConnectionCount() const {
  auto log = kit::fsx::ReadFile(SshdLog());
  if (!log) return 0;
  int n = 0;
  // Advancing pos past each match counts every occurrence once. A missing or unreadable log counts
  // as 0.
  for (size_t pos = 0; (pos = log->find("Connection from", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

kit::gerr::Result<std::unique_ptr<SshHosts>> SshHosts::Start(Options options) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in pattern in place,
  // so pattern then names the created directory.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/merx-hosts-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return kit::gerr::Fail(kit::fsx::PosixError("mkdtemp", pattern, errno));

  std::unique_ptr<SshHosts> hosts(new SshHosts());
  hosts->dir_ = pattern;
  hosts->running_ = true;  // the destructor cleans up whatever part of the start ran
  std::string args = "start " + Quote(pattern) + " --remote-parent " + Quote(options.remote_parent) + " --owner " +
                     std::to_string(::getpid());
  if (options.same_port) args += " --same-port";
  for (const auto& ip : options.ips) args += " " + Quote(ip);
  if (auto ok = RunScript(args); !ok) return std::unexpected(ok.error());

  auto conf = kit::fsx::ReadFile(pattern + "/hosts.conf");
  if (!conf) return std::unexpected(conf.error());
  std::istringstream lines(*conf);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "known_hosts")
      hosts->known_hosts_ = value;
    else if (key == "client_key")
      hosts->client_key_ = value;
    else if (key == "client_key_encrypted")
      hosts->client_key_encrypted_ = value;
    else if (key == "password")
      hosts->password_ = value;
    else if (key == "remote_parent")
      hosts->remote_parent_ = value;
    else if (key == "host_key_pub") {
      auto pub = kit::fsx::ReadFile(value);
      if (!pub) return std::unexpected(pub.error());
      std::istringstream words(*pub);
      std::string type, blob;
      // Only the first two words of the public key file are kept, which drops any trailing
      // comment.
      words >> type >> blob;
      hosts->host_key_ = type + " " + blob;
    } else if (key == "host") {
      FakeHost h;
      std::istringstream words(value);
      int pid = 0;
      // A host line holds five whitespace-separated fields: ip, port, host name, directory and a
      // pid. The pid is read only to consume it.
      words >> h.ip >> h.port >> h.hostname >> h.dir >> pid;
      h.remote_parent = options.remote_parent;
      hosts->hosts_.push_back(std::move(h));
    }
  }
  // Fewer host lines than requested addresses fails the start. The returned error destroys hosts,
  // whose destructor stops what the script began.
  if (hosts->hosts_.size() != options.ips.size()) return kit::gerr::Fail("ssh_hosts.sh wrote an incomplete hosts.conf");
  return hosts;
}

void SshHosts::Stop() {
  if (!running_) return;
  // Clearing running_ first makes a second Stop, and the one in the destructor, a no-op. A failing
  // stop script is ignored.
  running_ = false;
  (void)RunScript("stop " + Quote(dir_));
}

// hosts_.at throws std::out_of_range for an index past the last host.
kit::gerr::Result<void> SshHosts::StopHost(size_t i) {
  return RunScript("stop-host " + Quote(dir_) + " " + Quote(hosts_.at(i).ip));
}

kit::gerr::Result<void> SshHosts::StartHost(size_t i) {
  return RunScript("start-host " + Quote(dir_) + " " + Quote(hosts_.at(i).ip));
}

SshHosts::~SshHosts() {
  Stop();
  (void)kit::fsx::RemoveAll(dir_);
}

}  // namespace tools::hosts
