#pragma once
// The hosts file "vantrel_hosts.ini" that the init bundle carries to every
// host: one section per host, named by its id, with the host's SSH data and,
// on the database hosts, its mongodb and mysql roles.
//
// The file holds every host's SSH password: callers write it with mode 0600.

#include <string>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::deliver {

struct HostsFileHost {
  std::string id;
  std::string ip;
  int port = 0;
  std::string username;
  std::string auth;  // "password" or "keyfile", as stored
  std::string password;
  std::string keyfile;
};

struct DatabaseHosts {
  std::string master;
  std::string slave;
  std::string arbiter;
};

// With fewer than two hosts the one section's ip is "127.0.0.1". A host
// without an id fails; two hosts with one id share a section.
kit::gerr::Result<std::string> HostsFileText(const std::vector<HostsFileHost>& hosts, const DatabaseHosts& db);

}  // namespace internal::deliver
