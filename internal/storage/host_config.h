#pragma once
// The host list of an installation with the SSH credentials of each host, as
// kept in hostConfig.json. Plain values: copy them freely, guard shared copies
// yourself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::storage {

// How the service logs in to a host: the names of the SSH auth enum values.
using AuthType = std::string;
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthKeyfile = "keyfile";

struct SingleHostConfig {
  std::string Id;        // id: the host's key in the cluster layout ("host1", ...), empty until assigned
  std::string Ip;        // ip
  int Port = 0;          // port: SSH port
  std::string Username;  // username: SSH user
  AuthType Auth;         // auth: "password" or "keyfile"
  std::string Password;  // password: used when Auth is "password"
  std::string KeyFile;   // key_file: private key path on this machine, used when Auth is "keyfile"

  bool operator==(const SingleHostConfig&) const = default;
};

struct HostConfig {
  // In submission order. Empty optional = never filled (written as null),
  // which is kept apart from an empty list.
  std::optional<std::vector<SingleHostConfig>> HostConfigList;  // host_config_list
  std::string Master;                                           // master: IP of the master host
  std::string Slave;                                            // slave: IP of the slave host, may be empty
  std::string Arbiter;  // arbiter: IP of the database arbiter host, empty until assigned

  bool operator==(const HostConfig&) const = default;

  // More than one host.
  bool IsCluster() const;
  // Number of hosts; the cluster layout is chosen by it.
  std::size_t ClusterSize() const;
  // The first host whose Ip equals `ip` byte for byte, or null. The pointer
  // lives as long as this record's list is not changed.
  const SingleHostConfig* FindSingleHostConfigByIp(std::string_view ip) const;
  SingleHostConfig* FindSingleHostConfigByIp(std::string_view ip);
  // The hosts' IPs in list order.
  std::vector<std::string> Hosts() const;
};

// Compact JSON, keys in declaration order, no trailing line break.
std::string EncodeHostConfig(const HostConfig& config);
// Unknown keys are ignored; a value of the wrong type is an error.
kit::gerr::Result<HostConfig> DecodeHostConfig(std::string_view json);

}  // namespace internal::storage
