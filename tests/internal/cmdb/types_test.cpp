/*
 * Checks the JSON forms of the cmdb types. Serialising to ordered JSON gives keys in a fixed
 * order, and empty fields of OrgPoolInstance and CustomerInstance are still written. A parsed list
 * keeps its paging data and drops unknown keys. Wrongly typed or out-of-range input throws a json
 * exception.
 */
#include "internal/cmdb/types.h"

#include <gtest/gtest.h>

namespace internal::cmdb {
namespace {

TEST(TypesTest, JsonForms) {
  ReleasePackageInstance release;
  release.PackageName = "mysql";
  release.Group = "runtime-db";
  // Only the two set fields appear, so the unset fields of ReleasePackageInstance, such as
  // VersionName, are left out rather than written as empty strings.
  EXPECT_EQ(nlohmann::ordered_json(release).dump(), R"({"packageName":"mysql","group":"runtime-db"})");
  EXPECT_EQ(nlohmann::ordered_json(OrgPoolInstance{}).dump(), R"({"instanceId":"","name":""})");
  CustomerInstance customer;
  customer.Org = "12";
  customer.InstallDate = "2026-01-02";
  EXPECT_EQ(nlohmann::ordered_json(customer).dump(),
            R"({"instanceId":"","name":"","ORG":"12","install_date":"2026-01-02"})");

  // The unknown key "extra" inside the list entry is accepted and dropped.
  auto list = nlohmann::json::parse(R"({"page":2,"page_size":3000,"total":3001,
      "list":[{"packageName":"a","versionName":"1.0.0","extra":1}]})")
                  .get<ReleasePackageInstanceList>();
  EXPECT_EQ(list.GetListMeta().Total, 3001);
  ASSERT_EQ(list.GetListValue().size(), 1u);
  EXPECT_EQ(list.List[0].VersionName, "1.0.0");

  // Each input breaks one rule: a total given as a string, a total too large for its field, a
  // non-string packageName, a list that is an object, and a top-level array.
  for (const char* bad :
       {R"({"total":"3"})", R"({"total":3000000000})", R"({"list":[{"packageName":1}]})", R"({"list":{}})", R"([1])"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<ReleasePackageInstanceList>(), nlohmann::json::exception) << bad;
  }
}

}  // namespace
}  // namespace internal::cmdb
