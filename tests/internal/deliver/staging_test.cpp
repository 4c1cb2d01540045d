/*
 * Checks GenerateDeployInitFiles against a three-host list in file storage. A successful staging
 * picks the layout named for the host count, and assigns and saves the host ids and the arbiter.
 * It writes the hosts file owner-only into conf and into a freshly replaced data bundle. It fills
 * the environment template with the org, a random password, the cluster flag and the edition. The
 * failure cases show that a missing layout, a layout without database keys, or a missing template
 * each stop staging with an error that names the cause.
 */
#include "internal/deliver/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "internal/deliver/deploy_control.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits of p. A failed stat is reported as a test failure and yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // conf, static and data, in the order StagingDirs takes them.
    dirs_ = {(root_ / "conf").string(), (root_ / "static").string(), (root_ / "data").string()};
    fs::create_directories(root_ / "conf");
    fs::create_directories(root_ / "static/deploy_init/conf");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "state");
    // Named for three hosts. Only host1 and host2 hold both databases and host3 is mongodb-only,
    // so the third host becomes arbiter.
    Write(root_ / "conf/cluster-3.yaml", "host1: [mongodb, mysql, logic]\nhost2: [mongodb, mysql]\nhost3: [mongodb]\n");
    // {{org}} appears twice to show that only its first occurrence is filled in.
    Write(root_ / "static/deploy_init/vant_env.sample.ini",
          "org={{org}}\npw={{grafana_password}}\ncluster={{is_cluster}}\nedition={{edition}}\nagain={{org}}\n");
    store_ = std::make_unique<storage::FileStorage>(storage::FileStorageConfig{(root_ / "state").string()});
    storage::HostConfig hosts;
    // The first password contains ; and so has to be quoted in the hosts file.
    hosts.HostConfigList = std::vector<storage::SingleHostConfig>{
        {"", "10.0.0.1", 22, "root", "password", "pw;1", ""},
        {"", "10.0.0.2", 22, "root", "password", "pw2", ""},
        {"", "10.0.0.3", 22, "root", "password", "pw3", ""},
    };
    hosts.Master = "10.0.0.1";
    hosts.Slave = "10.0.0.2";
    ASSERT_TRUE(store_->SaveHostConfig(hosts));
    ASSERT_TRUE(store_->SetOrg(4242));
  }

  static void Write(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(p, text, 0644));
  }
  static std::string Read(const fs::path& p) { return kit::fsx::ReadFile(p).value_or("<missing>"); }
  // The last argument is the edition that fills {{edition}} in the template.
  StagingEnv Env() const { return StagingEnv{store_.get(), dirs_, CpCopy, "kavro"}; }
  // Staging of the stored host list, as a readiness without a list in hand does.
  kit::gerr::Result<storage::HostConfig> Stage() const {
    auto hosts = store_->GetHostConfig();
    if (!hosts) return std::unexpected(hosts.error());
    return GenerateDeployInitFiles(Env(), std::move(*hosts));
  }

  tests::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  StagingDirs dirs_;
  std::unique_ptr<storage::FileStorage> store_;
};

TEST_F(StagingTest, StagesLayoutIdsHostsFileAndBundle) {
  // A leftover file shows that staging replaces the bundle directory rather than merging into it.
  fs::create_directories(root_ / "data/deploy_init");
  Write(root_ / "data/deploy_init/stale.txt", "left from an older bundle");
  auto staged = Stage();
  ASSERT_TRUE(staged) << staged.error().Text();

  auto hosts = store_->GetHostConfig();
  ASSERT_TRUE(hosts);
  EXPECT_EQ((*hosts->HostConfigList)[0].Id, "host1");
  EXPECT_EQ((*hosts->HostConfigList)[1].Id, "host2");
  EXPECT_EQ((*hosts->HostConfigList)[2].Id, "host3");
  EXPECT_EQ(hosts->Arbiter, "10.0.0.3");
  EXPECT_EQ(*staged, *hosts) << "the list returned is the one saved";

  const std::string hostsFile = Read(root_ / "conf/vantrel_hosts.ini");
  // Everything before [host2] is the whole first section, checked exactly, including the
  // backquoted password.
  EXPECT_EQ(hostsFile.substr(0, hostsFile.find("[host2]")),
            "[host1]\nip         = 10.0.0.1\nport       = 22\nusername   = root\nauth       = password\n"
            "password   = `pw;1`\nkeyfile    = \nmongo_role = primary\nmysql_role = master\n\n");
  EXPECT_NE(hostsFile.find("[host3]\nip         = 10.0.0.3\n"), std::string::npos);
  EXPECT_NE(hostsFile.find("mongo_role = arbiter\n"), std::string::npos);
  EXPECT_EQ(ModeOf(root_ / "conf/vantrel_hosts.ini"), 0600u);

  // The chosen layout is copied unchanged to conf/cluster.yaml and into the bundle.
  EXPECT_EQ(Read(root_ / "conf/cluster.yaml"), Read(root_ / "conf/cluster-3.yaml"));
  EXPECT_EQ(Read(root_ / "data/deploy_init/conf/cluster.yaml"), Read(root_ / "conf/cluster-3.yaml"));
  EXPECT_EQ(Read(root_ / "data/deploy_init/conf/vantrel_hosts.ini"), hostsFile);
  EXPECT_EQ(ModeOf(root_ / "data/deploy_init/conf/vantrel_hosts.ini"), 0600u);
  EXPECT_FALSE(fs::exists(root_ / "data/deploy_init/stale.txt"));

  const std::string env = Read(root_ / "data/deploy_init/vant_env.sample.ini");
  // The second {{org}} is left as it is, and the password is eight letters or digits.
  EXPECT_TRUE(std::regex_match(
      env, std::regex("org=4242\npw=[A-Za-z0-9]{8}\ncluster=true\nedition=kavro\nagain=\\{\\{org\\}\\}\n")))
      << env;
  // It holds the generated password: owner-only although its source is 0644.
  EXPECT_EQ(ModeOf(root_ / "data/deploy_init/vant_env.sample.ini"), 0600u);
  // The source stays a template, and the next staging draws a new password.
  EXPECT_NE(Read(root_ / "static/deploy_init/vant_env.sample.ini").find("{{grafana_password}}"), std::string::npos);
  ASSERT_TRUE(Stage());
  EXPECT_NE(Read(root_ / "data/deploy_init/vant_env.sample.ini"), env);
}

// Without cluster-3.yaml, staging fails with an error that names the file, and nothing has been
// saved or written. The ids stay empty, and neither the hosts file nor the bundle exists.
TEST_F(StagingTest, MissingLayoutForTheHostCountFailsBeforeAnyIdIsSaved) {
  fs::remove(root_ / "conf/cluster-3.yaml");
  auto staged = Stage();
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().Text().find("cluster-3.yaml"), std::string::npos) << staged.error().Text();
  EXPECT_EQ((*store_->GetHostConfig()->HostConfigList)[0].Id, "");
  EXPECT_FALSE(fs::exists(root_ / "conf/vantrel_hosts.ini"));
  EXPECT_FALSE(fs::exists(root_ / "data/deploy_init"));
}

TEST_F(StagingTest, LayoutWithoutDatabaseEntriesIsAnError) {
  // No key holds both databases, so id assignment cannot place the master.
  Write(root_ / "conf/cluster-3.yaml", "host1: [logic]\nhost2: [web]\nhost3: [mongodb]\n");
  auto staged = Stage();
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().Text().find("mongodb and mysql"), std::string::npos) << staged.error().Text();
}

TEST_F(StagingTest, BundleWithoutEnvironmentFileFails) {
  fs::remove(root_ / "static/deploy_init/vant_env.sample.ini");
  auto staged = Stage();
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().Text().find("vant_env.sample.ini"), std::string::npos) << staged.error().Text();
}

}  // namespace
}  // namespace internal::deliver
