#pragma once
// Host ids and the database roles of an installation, derived from the cluster
// layout and the submitted host list.
//
// A layout entry whose packages hold both "mongodb" and "mysql" is a database
// key (in ascending key order); the last entry with "mongodb" but no "mysql" is the arbiter key. The
// master host gets the first database key, the slave host the second, and the
// last other host of the list becomes the arbiter with the arbiter key. The
// remaining "hostN" names, from N = number of hosts down to 1, go to the hosts
// still without an id, last host first. Hosts that already have an id keep it
// unless they are master, slave or arbiter.

#include <optional>
#include <string>
#include <vector>

#include "internal/deliver/deploy/worker/package_layout.h"
#include "kit/gerr/error.h"

namespace internal::deliver {

struct HostIdResult {
  std::vector<std::string> ids;        // one per host, in host-list order
  std::optional<std::string> arbiter;  // the arbiter's IP when one was chosen
};

// `ips` and `ids` are the host list's IPs and current ids, in list order.
// Fails when the master (or the slave) is in the list but the layout has no
// database key for it.
kit::gerr::Result<HostIdResult> AssignHostIds(const deploy::worker::ClusterLayout& layout,
                                              const std::vector<std::string>& ips, std::vector<std::string> ids,
                                              const std::string& master, const std::string& slave);

}  // namespace internal::deliver
