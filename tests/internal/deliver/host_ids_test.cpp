/*
 * Checks AssignHostIds. It takes a layout keyed by host id names, the host IPs, any earlier ids,
 * and the master and slave IPs. It returns one id per IP, in IP order, plus an optional arbiter
 * IP. A table of cases covers the database keys, the arbiter and the order in which the remaining
 * names are handed out. Two more tests cover a lone database key, and the errors for a master or
 * slave that has no such key.
 */
#include "internal/deliver/host_ids.h"

#include <gtest/gtest.h>

namespace internal::deliver {
using deploy::worker::ClusterLayout;
namespace {

// host1 and host2 hold both databases, host3 only mongodb, host4 and host5 neither.
const ClusterLayout kFiveHostLayout = {
    {"host1", {"mongodb", "mysql", "redis"}},
    {"host2", {"mysql", "mongodb"}},
    {"host3", {"mongodb"}},
    {"host4", {"logic"}},
    {"host5", {"web"}},
};

// One row of the table. An empty ids list means no earlier ids, an empty slave means there is
// none, and want is in ips order.
struct IdCase {
  std::string name;
  ClusterLayout layout;
  std::vector<std::string> ips;
  std::vector<std::string> ids;  // before
  std::string master, slave;
  std::vector<std::string> want;
  std::optional<std::string> arbiter;
};

TEST(AssignHostIdsTest, AssignsDatabaseKeysArbiterAndRemainingNames) {
  // In the second case, host3 is the only mongodb-only key, so it goes to the last other host,
  // epsilon, which becomes arbiter; gamma and delta take host4 and host5 in order. In the last
  // case, host2 is the arbiter key and goes to gamma, so beta skips it and takes host3.
  const IdCase cases[] = {
      {"master slave and one arbiter",
       kFiveHostLayout,
       {"alpha", "beta", "gamma"},
       {},
       "alpha",
       "beta",
       {"host1", "host2", "host3"},
       "gamma"},
      {"five hosts: last other host is arbiter",
       kFiveHostLayout,
       {"alpha", "beta", "gamma", "delta", "epsilon"},
       {},
       "alpha",
       "beta",
       {"host1", "host2", "host4", "host5", "host3"},
       "epsilon"},
      {"single host is master", {{"host1", {"mongodb", "mysql"}}}, {"alpha"}, {}, "alpha", "", {"host1"}, std::nullopt},
      {"database keys in key order",
       {{"host2", {"mongodb", "mysql"}}, {"host1", {"mongodb", "mysql"}}},
       {"alpha", "beta"},
       {},
       "alpha",
       "beta",
       {"host1", "host2"},
       std::nullopt},
      {"no arbiter key: others named from the top down",
       {{"host1", {"mongodb", "mysql"}}, {"host2", {"mongodb", "mysql"}}, {"host3", {}}, {"host4", {}}},
       {"alpha", "gamma", "delta", "beta"},
       {},
       "alpha",
       "beta",
       {"host1", "host3", "host4", "host2"},
       std::nullopt},
      {"the last of several arbiter keys wins",
       {{"host1", {"mongodb", "mysql"}}, {"host2", {"mongodb"}}, {"host3", {"mongodb"}}},
       {"alpha", "beta", "gamma"},
       {},
       "alpha",
       "",
       {"host1", "host2", "host3"},
       "gamma"},
      {"kept ids survive except for the roles",
       kFiveHostLayout,
       {"alpha", "beta", "gamma", "delta"},
       {"old1", "old2", "old3", "old4"},
       "alpha",
       "beta",
       {"host1", "host2", "old3", "host3"},
       "delta"},
      {"arbiter key is not handed out again",
       {{"host1", {"mongodb", "mysql"}}, {"host2", {"mongodb"}}},
       {"alpha", "beta", "gamma"},
       {},
       "alpha",
       "",
       {"host1", "host3", "host2"},
       "gamma"},
  };
  // The ASSERT stops at the first case that errors, and names that case.
  for (const IdCase& c : cases) {
    auto got = AssignHostIds(c.layout, c.ips, c.ids, c.master, c.slave);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->ids, c.want) << c.name;
    EXPECT_EQ(got->arbiter, c.arbiter) << c.name;
  }
}

TEST(AssignHostIdsTest, OneDatabaseKeyLeavesTheLowNameUnusedWhenTaken) {
  // One database key is not reserved: host1 is handed out again by the name
  // walk only when a host is still without id.
  ClusterLayout layout = {{"host1", {"mongodb", "mysql"}}, {"host2", {"logic"}}, {"host3", {"web"}}};
  auto got = AssignHostIds(layout, {"a", "b", "c"}, {}, "a", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ids, (std::vector<std::string>{"host1", "host2", "host3"}));
}

TEST(AssignHostIdsTest, MissingDatabaseKeysAreErrors) {
  // noDb has no key that holds both mongodb and mysql. oneDb has exactly one, which is enough for
  // the master but not for the slave.
  const ClusterLayout noDb = {{"host1", {"logic"}}, {"host2", {"mongodb"}}};
  const ClusterLayout oneDb = {{"host1", {"mongodb", "mysql"}}, {"host2", {"logic"}}};
  auto master = AssignHostIds(noDb, {"a", "b"}, {}, "a", "");
  ASSERT_FALSE(master);
  EXPECT_NE(master.error().Text().find("master host a"), std::string::npos) << master.error().Text();
  auto slave = AssignHostIds(oneDb, {"a", "b"}, {}, "a", "b");
  ASSERT_FALSE(slave);
  EXPECT_NE(slave.error().Text().find("slave host b"), std::string::npos) << slave.error().Text();
  // A master that is not in the list needs no key.
  EXPECT_TRUE(AssignHostIds(noDb, {"b"}, {}, "a", ""));
}

}  // namespace
}  // namespace internal::deliver
