/*
 * Tests PathConfig: the paths it derives from its directory settings, the decoding and checking of
 * its YAML section, and MakeDirs, which creates the data directory. Derived paths are joined and
 * cleaned, so doubled slashes, trailing slashes and dot and dot-dot segments vanish, while
 * relative settings stay relative. ValidatePathConfig puts the section name it is given in front
 * of each field it reports.
 */
#include "internal/deliver/deploy/worker/path_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/config/config.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/umask.h"

namespace internal::deliver::deploy::worker {
namespace {

TEST(PathConfigTest, DerivedPathsAreJoinedAndCleaned) {
  PathConfig c;
  c.RemoteMerxDir = "/opt//merx/";
  c.ConfDir = "conf";
  c.StaticDir = "a//b/../static/";
  c.DataDir = "./data";
  struct Case {
    std::string got;
    const char* want;
  };
  // The new-components, hosts and cluster files sit under ConfDir. deploy_init sits under
  // StaticDir or DataDir, and scripts and tools sit under RemoteMerxDir.
  const Case cases[] = {
      {c.VantrelNewComponentsConfigPath(), "conf/new_components.yaml"},
      {c.VantrelHostsFilePath(), "conf/vantrel_hosts.ini"},
      {c.VantrelClusterFilePath(), "conf/cluster.yaml"},
      {c.DeployInitDirPath(), "a/static/deploy_init"},
      {c.DataDeployInitDirPath(), "data/deploy_init"},
      {c.DataDeployInitConfDirPath(), "data/deploy_init/conf"},
      {c.RemoteScriptsDirPath(), "/opt/merx/scripts"},
      {c.RemoteToolsDirPath(), "/opt/merx/tools"},
      {c.RemoteDeployInitDirPath(), "/opt/merx/deploy_init"},
      {c.RemoteMerxWorkerFilePath(), "/opt/merx/scripts/merx-worker.py"},
      {c.RemoteCheckInstallEnvFilePath(), "/opt/merx/tools/check_install_env.sh"},
      {c.RemoteVantrelHome(), "/usr/local/vantrel"},
      {c.RemoteEnvConfPath(), "/usr/local/vantrel/deploy_init/env.config"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

TEST(PathConfigTest, SectionDecodesAndValidates) {
  PathConfig c;
  auto doc = kit::config::ParseYaml(R"(
remote_merx_dir: /opt/merx
conf_dir: conf
time_max_diff: 30
org_range: {min_org: 100, max_org: 200}
resource_limit:
  plenar: {mem_limit: 16, disk_limit: 100}
  kavro: {mem_limit: 8, disk_limit: 50}
)");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(kit::config::DecodeYaml(*doc, c).has_value());
  EXPECT_EQ(c.RemoteMerxDir, "/opt/merx");
  EXPECT_EQ(c.TimeMaxDiff, 30);
  EXPECT_EQ(c.OrgRange.MinOrg, 100);
  EXPECT_EQ(c.OrgRange.MaxOrg, 200);
  ASSERT_NE(c.EditionResourceLimit.ForEdition("kavro"), nullptr);
  EXPECT_EQ(c.EditionResourceLimit.ForEdition("kavro")->DiskLimit, 50);
  EXPECT_EQ(c.EditionResourceLimit.ForEdition("plenar")->MemLimit, 16);
  // An edition that is not configured, here the empty name, gives null.
  EXPECT_EQ(c.EditionResourceLimit.ForEdition(""), nullptr);
  EXPECT_TRUE(ValidatePathConfig(c, "path").has_value());

  PathConfig equal = c;
  equal.OrgRange.MaxOrg = 100;
  // A max_org equal to min_org passes; only a smaller one fails.
  EXPECT_TRUE(ValidatePathConfig(equal, "path").has_value());

  PathConfig inverted = c;
  inverted.OrgRange.MaxOrg = 99;
  EXPECT_EQ(ValidatePathConfig(inverted, "path").error().Text(), "path.org_range.max_org: 99 is below min_org 100");

  PathConfig noKavro = c;
  // A decoded section without kavro limits fails validation.
  noKavro.EditionResourceLimit.Kavro.reset();
  EXPECT_EQ(ValidatePathConfig(noKavro, "path").error().Text(), "path.resource_limit.kavro: missing");

  PathConfig option = c;
  option.RemoteMerxDir = "-rf";
  // A directory starting with a dash is refused, because the commands run on the hosts would take
  // it as an option.
  EXPECT_EQ(ValidatePathConfig(option, "path").error().Text(),
            "path.remote_merx_dir \"-rf\" starts with \"-\": the commands on the hosts would read it as an option");
}

TEST(PathConfigTest, MakeDirsCreatesParentsAndAcceptsAnExistingDir) {
  tests::testing::TempDir dir;
  PathConfig c;
  c.DataDir = dir.path() + "/a/b/data";
  // The missing parents a and b are created along with data.
  ASSERT_TRUE(c.MakeDirs().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(c.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A second call on an existing directory succeeds.
  EXPECT_TRUE(c.MakeDirs().has_value());

  // 0755 less the file-creation mask.
  c.DataDir = dir.path() + "/masked/data";
  {
    // The block ends the ScopedUmask before the mode is checked.
    tests::testing::ScopedUmask mask(077);
    ASSERT_TRUE(c.MakeDirs().has_value());
  }
  ASSERT_EQ(::stat(c.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A path below a regular file cannot be created, so MakeDirs fails.
  c.DataDir = dir.Write("file", "x") + "/sub";
  EXPECT_FALSE(c.MakeDirs().has_value());
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
