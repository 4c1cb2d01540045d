/*
 * Checks HostsFileText, which renders hosts as INI sections named by their ids. Its second
 * argument gives the master, slave and arbiter IPs, which decide the MongoDB and MySQL role keys.
 * The cases cover a single host written with the loopback address, the role and padding rules
 * across a cluster, value quoting, and what an empty or repeated id does.
 */
#include "internal/deliver/hosts_file.h"

#include <gtest/gtest.h>

namespace internal::deliver {
namespace {

// Builds a root host on port 22 that authenticates by password.
HostsFileHost Host(std::string id, std::string ip, std::string password = "secret") {
  return HostsFileHost{std::move(id), std::move(ip), 22, "root", "password", std::move(password), ""};
}

TEST(HostsFileTest, SingleHostIsWrittenAsLoopbackMaster) {
  // The role triple is master, slave, arbiter. With only a master and a single host, the ip is
  // written as 127.0.0.1.
  auto text = HostsFileText({Host("host1", "10.0.0.7")}, {"10.0.0.7", "", ""});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "[host1]\n"
            "ip         = 127.0.0.1\n"
            "port       = 22\n"
            "username   = root\n"
            "auth       = password\n"
            "password   = secret\n"
            "keyfile    = \n"
            "mongo_role = primary\n"
            "mysql_role = master\n"
            "\n");
}

TEST(HostsFileTest, ClusterCarriesRolesAndQuotedPasswords) {
  HostsFileHost keyHost{"host4", "10.0.0.4", 2222, "deploy", "keyfile", "", "/home/deploy/.ssh/id_rsa"};
  // host4 matches no role IP, so it gets no role keys, and its keys are padded only to the width
  // of username.
  auto text = HostsFileText({Host("host1", "10.0.0.1", "p#1"), Host("host2", "10.0.0.2", "a`b"),
                             Host("host3", "10.0.0.3", "x\ny;z"), keyHost},
                            {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  ASSERT_TRUE(text) << text.error().Text();
  // Each value is quoted as the INI rules require: # gets backquotes, while a backquote or a line
  // break gets triple double quotes.
  EXPECT_EQ(*text,
            "[host1]\n"
            "ip         = 10.0.0.1\n"
            "port       = 22\n"
            "username   = root\n"
            "auth       = password\n"
            "password   = `p#1`\n"
            "keyfile    = \n"
            "mongo_role = primary\n"
            "mysql_role = master\n"
            "\n"
            "[host2]\n"
            "ip         = 10.0.0.2\n"
            "port       = 22\n"
            "username   = root\n"
            "auth       = password\n"
            "password   = \"\"\"a`b\"\"\"\n"
            "keyfile    = \n"
            "mongo_role = secondary\n"
            "mysql_role = slave\n"
            "\n"
            "[host3]\n"
            "ip         = 10.0.0.3\n"
            "port       = 22\n"
            "username   = root\n"
            "auth       = password\n"
            "password   = \"\"\"x\ny;z\"\"\"\n"
            "keyfile    = \n"
            "mongo_role = arbiter\n"
            "mysql_role = slave\n"
            "\n"
            "[host4]\n"
            "ip       = 10.0.0.4\n"
            "port     = 2222\n"
            "username = deploy\n"
            "auth     = keyfile\n"
            "password = \n"
            "keyfile  = /home/deploy/.ssh/id_rsa\n"
            "\n");
}

TEST(HostsFileTest, HostWithoutIdFailsAndSharedIdMerges) {
  auto missing = HostsFileText({Host("host1", "10.0.0.1"), Host("", "10.0.0.2")}, {"10.0.0.1", "", ""});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("empty section name"), std::string::npos);

  // Both hosts land in one section. The second host's ip and password overwrite the first's, and
  // the master role keys stay.
  auto merged = HostsFileText({Host("host1", "10.0.0.1"), Host("host1", "10.0.0.2", "later")}, {"10.0.0.1", "", ""});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged,
            "[host1]\n"
            "ip         = 10.0.0.2\n"
            "port       = 22\n"
            "username   = root\n"
            "auth       = password\n"
            "password   = later\n"
            "keyfile    = \n"
            "mongo_role = primary\n"
            "mysql_role = master\n"
            "\n");
}

}  // namespace
}  // namespace internal::deliver
