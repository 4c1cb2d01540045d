#pragma once
// The refusal of hosts whose SSH host keys are not in the known-hosts file,
// and the file a connection checks them against. A host set-up connects to
// every host at once, so one refusal can name every host whose key is
// missing, and the user adds them all in one step.
//
// Free functions of values; safe from any thread.

#include <string>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::command {

struct HostPort {
  std::string host;
  int port = 22;
};

// The known-hosts file a connection checks against: `configured` when given,
// else the account's ~/.ssh/known_hosts with the home directory libssh
// takes: the password database's entry of the real user, HOME only for a
// user without one (so HOME=... does not move it).
std::string KnownHostsFileOf(const std::string& configured);

// "ssh: host key of 10.0.0.11:22 is unknown: no entry in /root/.ssh/known_hosts;
// connection refused. Add the host's key after checking its fingerprint
// (ssh-keyscan -p 22 10.0.0.11 >> /root/.ssh/known_hosts)"; for several hosts
// "host keys of A:22, B:22 and C:22 are unknown", one ssh-keyscan per port
// naming all the hosts of that port. An error of the kind UnknownHostKey().
kit::gerr::Error UnknownHostKeys(const std::vector<HostPort>& hosts, const std::string& file);

// The kind of every UnknownHostKeys refusal: `err.Is(UnknownHostKey())`.
const kit::gerr::Error& UnknownHostKey();

}  // namespace internal::command
