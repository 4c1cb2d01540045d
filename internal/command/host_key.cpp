/*
 * Finds the known-hosts path and builds the refusal for hosts with unknown keys. UnknownHostKeys
 * groups the hosts by port, so that one ssh-keyscan command per port adds them all, and marks the
 * error with the shared UnknownHostKey kind.
 */
#include "internal/command/host_key.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "internal/extends/extends.h"
#include "kit/path/path.h"

namespace internal::command {
namespace {

// The home directory as libssh finds it.
std::string HomeDirectory() {
  // getpwuid_r writes the entry's strings into this caller-supplied buffer. If the buffer is too
  // small or the user has no entry, the call fails and HOME is used instead.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  // With neither source, the text "~" is returned as it stands.
  return home != nullptr ? home : "~";
}

}  // namespace

std::string KnownHostsFileOf(const std::string& configured) {
  if (!configured.empty()) return configured;
  return kit::path::Join({HomeDirectory(), ".ssh", "known_hosts"});
}

const kit::gerr::Error& UnknownHostKey() {
  static const kit::gerr::Error kind("ssh: host key unknown");
  return kind;
}

kit::gerr::Error UnknownHostKeys(const std::vector<HostPort>& hosts, const std::string& file) {
  std::vector<std::string> where;
  // std::map keeps the ports in ascending order. Hosts A:22, B:2222 and C:22 give "ssh-keyscan -p
  // 22 A C" followed by "-p 2222 B".
  std::map<int, std::string> scans;  // the hosts of each port, for ssh-keyscan
  for (const HostPort& h : hosts) {
    where.push_back(h.host + ":" + std::to_string(h.port));
    // The leading space separates each host from the port, or from the previous host of the same
    // port.
    scans[h.port] += " " + h.host;
  }
  std::string add;
  for (const auto& [port, names] : scans) {
    add += (add.empty() ? "" : "; ") + std::string("ssh-keyscan -p ") + std::to_string(port) + names + " >> " + file;
  }
  // The singular or plural wording of the message follows from the host count.
  const bool one = hosts.size() == 1;
  return kit::gerr::Error::OfKind(std::string("ssh: host ") + (one ? "key of " : "keys of ") +
                                      extends::ListInWords(where) + (one ? " is" : " are") + " unknown: no entry in " +
                                      file + "; connection refused. Add " +
                                      (one ? "the host's key" : "the hosts' keys") + " after checking " +
                                      (one ? "its fingerprint" : "their fingerprints") + " (" + add + ")",
                                  UnknownHostKey());
}

}  // namespace internal::command
