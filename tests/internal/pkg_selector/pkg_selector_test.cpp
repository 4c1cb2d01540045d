/*
 * Tests PkgSelector against a fake release repository and an in-memory file reader. FetchPackages
 * reads the layout file cluster-N.yaml under the conf directory through the reader. It returns
 * each package name once, in first-seen order, and an empty list for any text that is not a map
 * from host to a list of names; the only error shown is a missing file. FilterFeedback keeps
 * releases that are newer than what is installed, and SelectPkg forwards its query together with
 * the selector's edition.
 */
#include "internal/pkg_selector/pkg_selector.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/testing/map_reader.h"

namespace internal::pkg_selector {
namespace {

using internal::deliver::deploy::worker::Package;
using internal::deliver::deploy::worker::Packages;
using Names = std::vector<std::string>;

using tests::testing::MapReader;

// Records the release query and answers with a fixed result.
class FakeCmdb : public internal::cmdb::ReleasePackageCmdbInterface {
 public:
  // The arguments of the last latest-release query, kept so a test can check what the selector
  // asked for.
  Names names;
  int64_t org = 0;
  std::string edition;
  // Returned by both release queries; it starts as a successful empty list and a test may replace
  // it with a failure.
  kit::gerr::Result<std::vector<ReleasePackageInstance>> answer = std::vector<ReleasePackageInstance>{};

  kit::gerr::Result<std::vector<ReleasePackageInstance>> GetLatestReleasePackagesWithOrgEdition(
      const kit::ctx::Context&, const Names& n, int64_t o, const std::string& e) override {
    names = n;
    org = o;
    edition = e;
    return answer;
  }
  kit::gerr::Result<void> CreateInstance(const kit::ctx::Context&, const std::string&, const nlohmann::ordered_json&,
                                         nlohmann::json*) override {
    return {};
  }
  kit::gerr::Result<std::vector<ReleasePackageInstance>> GetReleasePackages(
      const kit::ctx::Context&, const std::vector<ReleasePackageInstance>&) override {
    return answer;
  }
  kit::gerr::Result<void> ListInstance(const kit::ctx::Context&, const std::string&, const internal::cmdb::ListOptions&,
                                       nlohmann::json*) override {
    return {};
  }
  kit::gerr::Result<void> ListInstanceOne(const kit::ctx::Context&, const std::string&,
                                          const internal::cmdb::QueryParams&, const internal::cmdb::QueryParams&,
                                          nlohmann::json*) override {
    return {};
  }
  kit::gerr::Result<void> UpdateInstance(const kit::ctx::Context&, const std::string&, const std::string&,
                                         const nlohmann::ordered_json&) override {
    return {};
  }
};

// Each test gets a fresh reader and fake repository. The selector reads layouts under "/conf" and
// asks for the edition "plenar".
class PkgSelectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MapReader> reader_ = std::make_shared<MapReader>();
  std::shared_ptr<FakeCmdb> cmdb_ = std::make_shared<FakeCmdb>();
  // Declared after reader_ and cmdb_ because members are initialised in declaration order, so both
  // pointers are set before the selector copies them.
  PkgSelector selector_{cmdb_, "/conf", reader_, "plenar"};
};

TEST_F(PkgSelectorTest, FetchPackagesTable) {
  struct Case {
    const char* name;
    std::string text;
    Names want;
  };
  const Case cases[] = {
      {"names once, first met first", "host1: [a, b]\nhost2: [b, c]\n", {"a", "b", "c"}},
      {"empty file", "", {}},
      {"host without names", "host1:\nhost2: [x]\n", {"x"}},
      {"not yaml", "host1: [a, b\n", {}},
      {"scalar host value", "host1: [a]\nhost2: b\n", {}},
      {"nested map", "host1: {a: b}\n", {}},
      {"top level list", "- a\n- b\n", {}},
      {"a host key twice is no layout", "host1: [a]\nhost2: [b]\nhost1: [c]\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is overwritten for every case, so each FetchPackages call sees only that
    // case's text.
    reader_->files["/conf/cluster-3.yaml"] = c.text;
    auto got = selector_.FetchPackages(3);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // No file is stored for cluster 9, so the reader reports it missing and the selector passes that
  // error text through.
  auto missing = selector_.FetchPackages(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /conf/cluster-9.yaml: no such file or directory");
}

ReleasePackageInstance Release(std::string name, std::string version) {
  ReleasePackageInstance r;
  r.PackageName = std::move(name);
  r.VersionName = std::move(version);
  return r;
}

// Builds the installed list as shared Package entries from (name, version) pairs.
Packages Installed(std::vector<std::pair<std::string, std::string>> list) {
  Packages out;
  for (auto& [name, version] : list) {
    auto p = std::make_shared<Package>();
    p->Name = name;
    p->Version = version;
    out.push_back(p);
  }
  return out;
}

TEST_F(PkgSelectorTest, FilterFeedbackKeepsOnlyNewer) {
  const std::vector<ReleasePackageInstance> releases = {Release("console-private", "2.0.0"),
                                                        Release("python_linux", "3.9.1"), Release("mysql", "5.7.3"),
                                                        Release("new", "1.0.0"), Release("logic", "1.4.2")};
  struct Case {
    const char* name;
    Packages installed;
    Names kept;
  };
  // Case one: console and python match console-private and python_linux at equal versions, and
  // logic matches at 1.4.2, so all are dropped and only "new", which has nothing installed, is
  // kept. Case two: console 1.9.0 and mysql 5.7.2 are older and are kept. python 3.10.0 beats
  // 3.9.1, so versions compare part by part as numbers, not as text. Case three: an installed name
  // matching a package name matches nothing.
  const Case cases[] = {
      {"same versions under component names",
       Installed({{"console", "2.0.0"}, {"python", "3.9.1"}, {"mysql", "5.7.3"}, {"logic", "1.4.2"}}),
       {"new"}},
      {"older installed",
       Installed({{"console", "1.9.0"}, {"python", "3.10.0"}, {"mysql", "5.7.2"}}),
       {"console-private", "mysql", "new", "logic"}},
      {"package names are not component names",
       Installed({{"console-private", "9.0.0"}}),
       {"console-private", "python_linux", "mysql", "new", "logic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = selector_.FilterFeedback(releases, c.installed);
    ASSERT_TRUE(got) << got.error().Text();
    Names kept;
    for (const auto& r : *got) kept.push_back(r.PackageName);
    EXPECT_EQ(kept, c.kept);
  }
  // A version that is not dotted numbers, with or without a leading v, makes the whole call fail
  // rather than skipping that package.
  for (const char* bad : {"abc", "v1.0.0"}) {
    EXPECT_FALSE(selector_.FilterFeedback(releases, Installed({{"mysql", bad}}))) << bad;
  }
}

TEST_F(PkgSelectorTest, SelectPkgAsksForItsEdition) {
  // A second selector shares the fixture's fake, so the fake records this selector's query.
  PkgSelector kavro{cmdb_, "/conf", reader_, "kavro"};
  cmdb_->answer = kit::gerr::Fail("packages: b not exist");
  auto got = kavro.SelectPkg(kit::ctx::Context(), 1234, {"a", "b"});
  ASSERT_FALSE(got);
  // The repository's failure comes back unchanged.
  EXPECT_EQ(got.error().Text(), "packages: b not exist");
  EXPECT_EQ(cmdb_->names, (Names{"a", "b"}));
  EXPECT_EQ(cmdb_->org, 1234);
  EXPECT_EQ(cmdb_->edition, "kavro");
}

}  // namespace
}  // namespace internal::pkg_selector
