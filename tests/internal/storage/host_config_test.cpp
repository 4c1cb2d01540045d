/*
 * Checks HostConfig, whose host list is an optional vector: its size, cluster test and IP list,
 * lookup by IP, and JSON encoding that keeps a null list apart from an empty one and replaces bad
 * UTF-8.
 */
#include "internal/storage/host_config.h"

#include <gtest/gtest.h>

namespace internal::storage {
namespace {

// Builds a host with only Id and Ip set; every other field keeps its default.
SingleHostConfig Host(std::string id, std::string ip) {
  SingleHostConfig host;
  host.Id = std::move(id);
  host.Ip = std::move(ip);
  return host;
}

TEST(HostConfigTest, SizeAndClusterFollowTheList) {
  HostConfig never;
  EXPECT_EQ(never.ClusterSize(), 0u);
  EXPECT_FALSE(never.IsCluster());
  EXPECT_TRUE(never.Hosts().empty());

  HostConfig empty;
  // An engaged but empty list gives Hosts the same empty result as no list at all.
  empty.HostConfigList.emplace();
  EXPECT_TRUE(empty.Hosts().empty());

  HostConfig one;
  one.HostConfigList = std::vector{Host("host1", "10.0.0.1")};
  EXPECT_EQ(one.ClusterSize(), 1u);
  EXPECT_FALSE(one.IsCluster());

  HostConfig three;
  three.HostConfigList = std::vector{Host("a", "10.0.0.3"), Host("b", "10.0.0.1"), Host("c", "10.0.0.2")};
  EXPECT_EQ(three.ClusterSize(), 3u);
  // IsCluster needs more than one host: one host gives false, three give true.
  EXPECT_TRUE(three.IsCluster());
  // Hosts keeps the list order rather than sorting the addresses.
  EXPECT_EQ(three.Hosts(), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
}

TEST(HostConfigTest, FindByIpIsExactAndReturnsTheFirst) {
  HostConfig config;
  config.HostConfigList = std::vector{Host("first", "10.0.0.1"), Host("second", "10.0.0.1"), Host("x", "10.0.0.10")};
  ASSERT_NE(config.FindSingleHostConfigByIp("10.0.0.1"), nullptr);
  EXPECT_EQ(config.FindSingleHostConfigByIp("10.0.0.1")->Id, "first");
  EXPECT_EQ(config.FindSingleHostConfigByIp("10.0.0.2"), nullptr);
  // Matching is on the whole string, so a trailing space finds nothing.
  EXPECT_EQ(config.FindSingleHostConfigByIp("10.0.0.1 "), nullptr);
  EXPECT_EQ(HostConfig{}.FindSingleHostConfigByIp("10.0.0.1"), nullptr);

  // The returned pointer points into the list, so writing through it changes the stored host.
  config.FindSingleHostConfigByIp("10.0.0.10")->Id = "host3";
  EXPECT_EQ((*config.HostConfigList)[2].Id, "host3");
}

TEST(HostConfigTest, NullAndEmptyListStayApartThroughJson) {
  HostConfig empty;
  empty.HostConfigList.emplace();
  EXPECT_EQ(EncodeHostConfig(empty), R"({"host_config_list":[],"master":"","slave":"","arbiter":""})");
  auto back = DecodeHostConfig(EncodeHostConfig(empty));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->HostConfigList.has_value());

  // A JSON null list decodes to a disengaged optional, and a null master is accepted as well.
  auto never = DecodeHostConfig(R"({"host_config_list":null,"master":null})");
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->HostConfigList.has_value());
}

TEST(HostConfigTest, InvalidUtf8IsReplacedNotThrown) {
  HostConfig config;
  config.Master = std::string(
      "a\xff"
      "b");
  // The 0xFF byte comes out as EF BF BD, the UTF-8 encoding of U+FFFD, instead of making the
  // encoder fail.
  EXPECT_EQ(EncodeHostConfig(config),
            "{\"host_config_list\":null,\"master\":\"a\xEF\xBF\xBD"
            "b\",\"slave\":\"\",\"arbiter\":\"\"}");
}

}  // namespace
}  // namespace internal::storage
