/*
 * Gives each host in the list an id from the cluster layout. Layout entries holding both mongodb
 * and mysql become database keys, and an entry with mongodb alone becomes the arbiter key. The
 * master, the slave and one other host take those keys, and the leftover "hostN" names fill any
 * ids still empty. AssignHostIds is the entry point; Holds is its list-membership test.
 */
#include "internal/deliver/host_ids.h"

#include <fmt/format.h>
#include <algorithm>

namespace internal::deliver {
namespace {

bool Holds(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

kit::gerr::Result<HostIdResult> AssignHostIds(const deploy::worker::ClusterLayout& layout,
                                              const std::vector<std::string>& ips, std::vector<std::string> ids,
                                              const std::string& master, const std::string& slave) {
  // Padding gives one id per IP, so the result can be indexed by host position; the padded entries
  // start empty and are filled by the naming pass.
  ids.resize(ips.size());
  std::vector<std::string> dbKeys;
  std::optional<std::string> arbiterKey;
  for (const auto& [key, packages] : layout) {
    bool mongo = Holds(packages, "mongodb");
    bool mysql = Holds(packages, "mysql");
    if (mongo && mysql) dbKeys.push_back(key);
    // Each later entry with mongodb but no mysql overwrites the earlier one, so the last such
    // entry in layout order wins.
    if (mongo && !mysql) arbiterKey = key;
  }

  HostIdResult result;
  // Walks from the last host back, so the arbiter is the last host that is neither master nor
  // slave, and only one host is given the arbiter key.
  for (size_t i = ips.size(); i-- > 0;) {
    const std::string& ip = ips[i];
    if (ip == master) {
      if (dbKeys.empty()) {
        return kit::gerr::Fail(
            fmt::format("cluster layout has no entry with mongodb and mysql for the master host {}", ip));
      }
      ids[i] = dbKeys[0];
    } else if (!slave.empty() && ip == slave) {
      if (dbKeys.size() < 2) {
        return kit::gerr::Fail(
            fmt::format("cluster layout has no second entry with mongodb and mysql for the slave host {}", ip));
      }
      ids[i] = dbKeys[1];
    } else if (arbiterKey && !result.arbiter) {
      ids[i] = *arbiterKey;
      result.arbiter = ip;
    }
  }

  // Example with three empty ids, database keys host1 and host2 and arbiter key host3: host3 and
  // host2 are skipped, and host1 is skipped too because there are two database keys.
  for (size_t n = ips.size(); n >= 1; --n) {
    std::string name = fmt::format("host{}", n);
    if (arbiterKey && name == *arbiterKey) continue;
    if (dbKeys.size() >= 2 && Holds(dbKeys, name)) continue;
    // Each name goes to the last host still without an id.
    for (size_t i = ids.size(); i-- > 0;) {
      if (ids[i].empty()) {
        ids[i] = name;
        break;
      }
    }
  }
  result.ids = std::move(ids);
  return result;
}

}  // namespace internal::deliver
