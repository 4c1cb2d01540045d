/*
 * Renders the INI text of the hosts file. Each host becomes a section named by its id, holding its
 * SSH fields and, for the master, slave or arbiter IP, its mongodb and mysql roles. All values are
 * collected into one IniFile and rendered at the end.
 */
#include "internal/deliver/hosts_file.h"

#include "internal/deliver/ini.h"

namespace internal::deliver {

kit::gerr::Result<std::string> HostsFileText(const std::vector<HostsFileHost>& hosts, const DatabaseHosts& db) {
  IniFile ini;
  // A single host is addressed by loopback; with two or more hosts each section carries the host's
  // own IP.
  const bool cluster = hosts.size() >= 2;
  for (const HostsFileHost& host : hosts) {
    std::vector<std::pair<const char*, std::string>> keys = {
        {"ip", cluster ? host.ip : "127.0.0.1"},
        {"port", std::to_string(host.port)},
        {"username", host.username},
        {"auth", host.auth},
        {"password", host.password},
        {"keyfile", host.keyfile},
    };
    // The emptiness checks keep a host with an empty IP from matching a role that is not set.
    if (!db.master.empty() && host.ip == db.master) {
      keys.push_back({"mongo_role", "primary"});
      keys.push_back({"mysql_role", "master"});
    } else if (!db.slave.empty() && host.ip == db.slave) {
      keys.push_back({"mongo_role", "secondary"});
      keys.push_back({"mysql_role", "slave"});
    } else if (!db.arbiter.empty() && host.ip == db.arbiter) {
      keys.push_back({"mongo_role", "arbiter"});
      keys.push_back({"mysql_role", "slave"});
    }
    for (auto& [key, value] : keys) {
      // Set fails only on an empty section name, that is, a host with an empty id; the whole text
      // is then refused.
      if (auto set = ini.Set(host.id, key, std::move(value)); !set) {
        return kit::gerr::Wrapped("write hosts file failed", set.error());
      }
    }
  }
  return ini.Render();
}

}  // namespace internal::deliver
