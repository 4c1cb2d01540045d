#pragma once
// The host list of the tests that reach two test hosts the two ways a user
// can: the first as root with the client key, the second as the unprivileged
// "merx" with its password.

#include <vector>

#include "internal/storage/host_config.h"
#include "tools/hosts/ssh_hosts.h"

namespace tests::testing {

inline std::vector<internal::storage::SingleHostConfig> KeyAndPasswordHosts(const tools::hosts::SshHosts& hosts) {
  const tools::hosts::FakeHost& h1 = hosts.Host(0);
  const tools::hosts::FakeHost& h2 = hosts.Host(1);
  return {
      {.Id = "host1",
       .Ip = h1.ip,
       .Port = h1.port,
       .Username = "root",
       .Auth = "keyfile",
       .Password = "",
       .KeyFile = hosts.ClientKeyFile()},
      {.Id = "host2",
       .Ip = h2.ip,
       .Port = h2.port,
       .Username = "merx",
       .Auth = "password",
       .Password = hosts.Password(),
       .KeyFile = ""},
  };
}

}  // namespace tests::testing
