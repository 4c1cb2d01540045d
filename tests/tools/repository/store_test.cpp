/*
 * Checks Store's query matching on one sample release, then its search, create and update replies
 * over an in-memory collection. The first test feeds each query operator a case that must match
 * and one that must not. The second test pages and projects a 45-record list, checks the page-size
 * cap and the unknown-collection code, and checks that a repeated key value in ORGPOOL is refused.
 */
#include "tools/repository/store.h"

#include <gtest/gtest.h>

namespace tools::repository {
namespace {

TEST(StoreTest, QueryOperators) {
  // Scalar and array fields together let each operator meet both kinds of value.
  const Json release = {
      {"packageName", "mysql"}, {"versionName", "5.7.3"}, {"orgList", {"*", "12"}}, {"editions", {"plenar"}}};
  struct Case {
    const char* name;
    Json query;
    bool match;
  };
  const Case cases[] = {
      {"scalar equal", {{"packageName", "mysql"}}, true},
      {"scalar differs", {{"packageName", "redis"}}, false},
      {"array contains scalar", {{"editions", "plenar"}}, true},
      {"$in scalar", {{"packageName", {{"$in", {"a", "mysql"}}}}}, true},
      {"$in array shares a member", {{"orgList", {{"$in", {"1234", "*"}}}}}, true},
      {"$in array shares none", {{"editions", {{"$in", {"kavro"}}}}}, false},
      {"every key must hold", {{"packageName", "mysql"}, {"versionName", "1.0.0"}}, false},
      {"missing field", {{"group", "logic"}}, false},
      {"$or any", {{"$or", {{{"packageName", "x"}}, {{"packageName", "mysql"}, {"versionName", "5.7.3"}}}}}, true},
      {"$or none", {{"$or", {{{"packageName", "x"}}, {{"versionName", "0.0.1"}}}}}, false},
      {"empty query", Json::object(), true},
  };
  // A failing case prints its name.
  for (const Case& c : cases) {
    EXPECT_EQ(Store::Matches(release, c.query), c.match) << c.name;
  }
}

TEST(StoreTest, PagingProjectionAndUniqueness) {
  Json list = Json::array();
  for (int i = 0; i < 45; ++i) list.push_back({{"packageName", "p"}, {"versionName", std::to_string(i)}});
  // The second argument pairs ORGPOOL with "name"; the repeated Create of name 7 below is refused
  // on that field.
  Store store({{"ReleasePackage", list}}, {{"ORGPOOL", "name"}});

  // Pages count from 1: page 3 of size 20 skips (3-1)*20 = 40 records, leaving records 40 to 44,
  // five of them.
  StoreReply page = store.Search(
      "ReleasePackage", {{"page", 3}, {"page_size", 20}, {"fields", {{"versionName", true}, {"unknown", true}}}});
  ASSERT_EQ(page.code, 0);
  EXPECT_EQ(page.data["page"], 3);
  EXPECT_EQ(page.data["page_size"], 20);
  EXPECT_EQ(page.data["total"], 45);
  ASSERT_EQ(page.data["list"].size(), 5u);
  EXPECT_EQ(page.data["list"][0]["versionName"], "40");
  EXPECT_TRUE(page.data["list"][0].contains("instanceId"));
  EXPECT_FALSE(page.data["list"][0].contains("packageName"));
  // A page size above 3000 comes back as 3000.
  EXPECT_EQ(store.Search("ReleasePackage", {{"page_size", 5000}}).data["page_size"], 3000);
  EXPECT_EQ(store.Search("NOPE", Json::object()).code, kObjectNotFound);

  EXPECT_EQ(store.Create("ORGPOOL", {{"name", "7"}}).code, 0);
  EXPECT_EQ(store.Create("ORGPOOL", {{"name", "7"}}).code, kInstanceAlreadyExists);
  StoreReply created = store.Create("ORGPOOL", {{"name", "8"}});
  ASSERT_EQ(created.code, 0);
  const std::string id = created.data["instanceId"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(store.Update("ORGPOOL", id, {{"version", "merix"}}).data["version"], "merix");
  EXPECT_EQ(store.Update("ORGPOOL", "missing", {{"version", "x"}}).code, kInstanceNotFound);
}

}  // namespace
}  // namespace tools::repository
