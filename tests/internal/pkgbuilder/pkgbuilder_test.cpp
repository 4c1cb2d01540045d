/*
 * Tests PkgBuilder end to end inside a temporary working directory. SetUp lays out a site with
 * conf, static, scripts and tools directories, stores organisation 42, and scripts the creator
 * service. Builder() wires in a console whose print, sleep and clock are captured, so output
 * lines, waits and archive names are fixed. The tests cover the download progress printer, the
 * contents and mode of installation and upgrade archives, and collisions and links that must leave
 * no staging directory or archive. They also check the step at which Build stops on each failure.
 */
#include "internal/pkgbuilder/pkgbuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit/fsx/fsx.h"
#include "slog/context/context.h"
#include "tests/internal/pkgbuilder/scripted_creator_service.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/temp_dir.h"

namespace internal::pkgbuilder {
namespace {

namespace fs = std::filesystem;
using testing::ComponentState;
using testing::Progress;
using testing::ScriptedCreatorService;

// The builder's own configuration, which holds repository keys. Tests check that it is not packed
// and that it stays unchanged on disk.
constexpr char kConfYaml[] =
    "# builder\n"
    "edition: plenar\n"
    "cmdb:\n"
    "  host: repo.example:8080 # gateway\n"
    "  access_key: 0123456789abcdef01234567\n"
    "  secret_key: \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n"
    "creator:\n"
    "  check_addr: repo.example:8080\n";

// Fixed clock value returned by the console; staging and archive names end with it.
constexpr time_t kNow = 1765700000;

class BuilderTest : public ::testing::Test {
 protected:
  // Changes the process working directory to the temporary root, so every relative path here and
  // in the builder resolves there. TearDown changes back.
  void SetUp() override {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    startDir_ = here;
    ASSERT_EQ(::chdir(root_.path().c_str()), 0);
    root_.Write("static/logic/deps.yaml", "- {name: logic}\n");
    root_.Write("static/logic/logic/logic.tar.gz", "pkg");
    root_.Write("static/deploy_init/readme", "init");
    root_.Write("conf/conf.yaml", kConfYaml);
    root_.Write("conf/cluster-1.yaml", "c1\n");
    root_.Write("conf/cluster-3.yaml", "c3\n");
    root_.Write("conf/new_components.yaml", "nc\n");
    // What an installation the builder made leaves beside the layouts.
    root_.Write("conf/vantrel_hosts.ini", "[all]\n10.0.0.1 ansible_ssh_pass=s3cret\n");
    root_.Write("conf/cluster.yaml", "host1: [logic]\n");
    root_.Write("scripts/merx-worker.py", "#!/usr/bin/env python3\n");
    ::chmod("scripts/merx-worker.py", 0755);
    root_.Write("tools/check_install_env.sh", "#!/bin/sh\n");
    ::chmod("tools/check_install_env.sh", 0755);
    fs::create_directories("data");
    // Build calls below pass organisation 0, and the archive names show this stored 42 being used
    // instead.
    ASSERT_TRUE(storage_->SetOrg(42));
    path_.ConfDir = "conf";
    path_.StaticDir = "static";
    path_.ScriptsDir = "scripts";
    path_.ToolsDir = "tools";
    // The single release that install runs receive unless a test replaces it.
    service_->releases = {{.Name = "logic", .PackageName = "logic", .VersionName = "1.0.0", .Group = "logic"}};
    ctx_ = slog::context::WithLogger(kit::ctx::Context(), slog::NewNop());
  }
  void TearDown() override { ASSERT_EQ(::chdir(startDir_.c_str()), 0); }

  // Each call makes a new builder over the fixture's service, storage and paths, so changes to
  // path_ or service_ made before the call take effect.
  PkgBuilder Builder() {
    Console console{
        .print = [this](std::string_view line) { lines_.emplace_back(line); },
        .sleep = [this](std::chrono::seconds s) { sleeps_.push_back(s); },
        .now = [] { return kNow; },
    };
    return PkgBuilder(service_, slog::NewNop(), path_, storage_, "repo.example:8080", console);
  }

  // Entry names in archive order; when out is given it also receives the full entries.
  std::vector<std::string> ArchiveNames(const std::string& archive, std::vector<tests::testing::ReadEntry>* out) {
    bool ok = false;
    auto entries = tests::testing::ReadTarGz(archive, &ok);
    EXPECT_TRUE(ok) << archive;
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    if (out) *out = entries;
    return names;
  }

  // First entry with the given name, or nullptr.
  static const tests::testing::ReadEntry* Find(const std::vector<tests::testing::ReadEntry>& entries,
                                               const std::string& name) {
    for (const auto& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  tests::testing::TempDir root_;
  std::string startDir_;
  deliver::deploy::worker::PathConfig path_;
  std::shared_ptr<storage::IStorage> storage_ =
      std::make_shared<storage::FileStorage>(storage::FileStorageConfig{"data"});
  std::shared_ptr<ScriptedCreatorService> service_ = std::make_shared<ScriptedCreatorService>();
  std::vector<std::string> lines_;
  std::vector<std::chrono::seconds> sleeps_;
  kit::ctx::Context ctx_;
};

// Overall status 1 keeps polling. Per component, 0 counts as done, 1 is shown with its percent,
// and 3 is counted as pending. Poll 1 prints a done, b at 40% and c pending. Poll 2 shows b and c
// both running. Poll 3 has two done and c pending. Poll 4 has status 0 and ends without a line.
// One 5-second sleep follows each of the three unfinished polls.
TEST_F(BuilderTest, ProgressPrinterCountsDoneListsRunningAndShowsPending) {
  service_->progress = {
      Progress(1, {{"a", 0}, {"b", 1, 40}, {"c", 3}}),
      Progress(1, {{"a", 0}, {"b", 1, 90}, {"c", 1, 5}}),
      Progress(1, {{"a", 0}, {"b", 0}, {"c", 3}}),
      Progress(0, {{"a", 0}, {"b", 0}, {"c", 0}}),
  };
  ASSERT_TRUE(Builder().queryDownloadProgress(ctx_, "creator-1", "downloader-1"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"Download(1/3): b: 40%, 1 pending", "Download(1/3): b: 90% c: 5%",
                                              "Download(2/3): 1 pending"}));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>(3, std::chrono::seconds(5)));
  EXPECT_EQ(service_->calls.front(), "GetDownloadProgress creator-1 downloader-1");
}

// Status 2 marks a failed component. Only the first one, c, is printed and returned, although d
// failed too. An overall status of 0 on the first poll ends at once, with no line and no sleep.
TEST_F(BuilderTest, ProgressEndsAtTheFirstFailedComponentOrAtOnceWhenDone) {
  service_->progress = {Progress(1, {{"a", 0}, {"b", 0}, {"c", 2}, {"d", 2}})};
  auto failed = Builder().queryDownloadProgress(ctx_, "c", "d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "c download error, please retry");
  EXPECT_EQ(lines_, std::vector<std::string>{"c download error, please retry"});

  lines_.clear();
  service_->progress = {Progress(0, {{"a", 0}})};
  ASSERT_TRUE(Builder().queryDownloadProgress(ctx_, "c", "d"));
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(sleeps_.empty());
}

// An installation package carries the layouts, never the builder's own site:
// not its conf.yaml, not the hosts file and cluster.yaml of an installation it
// made. Only its owner may read the archive.
TEST_F(BuilderTest, InstallationPackageHoldsTheLayoutsButNotTheBuildersOwnSite) {
  service_->progress = {Progress(0, {{"logic", 0}})};
  // initEnv removed the groups; the download places them again.
  service_->onStartDownloader = [this] {
    EXPECT_FALSE(fs::exists("static/logic"));
    root_.Write("static/logic/deps.yaml", "- {name: logic}\n");
    root_.Write("static/logic/logic/logic.tar.gz", "pkg");
  };
  // Installs for a cluster size of 7 with organisation 0, so the stored 42 names the archive.
  auto built = Builder().Build(ctx_, ::message::Creator_Action_install, {}, 7, 0);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(*built, BuildOutcome::kPackaged);
  EXPECT_TRUE(service_->isInstallAsked);
  EXPECT_EQ(service_->clusterSizeAsked, 7);
  EXPECT_EQ(service_->createdAction, ::message::Creator_Action_install);

  // Staging and archive names join the organisation and the clock value.
  const std::string top = "vantrel-private-42-" + std::to_string(kNow);
  EXPECT_FALSE(fs::exists(top)) << "staging removed";
  std::vector<tests::testing::ReadEntry> entries;
  auto names = ArchiveNames(top + ".tar.gz", &entries);
  // The layouts and their static groups are packed. conf.yaml, vantrel_hosts.ini and cluster.yaml
  // are left out. An empty data directory and a merx_file recording the action are added.
  const std::vector<std::string> want = {
      top + "/",
      top + "/conf/",
      top + "/conf/cluster-1.yaml",
      top + "/conf/cluster-3.yaml",
      top + "/conf/new_components.yaml",
      top + "/data/",
      top + "/merx_file",
      top + "/scripts/",
      top + "/scripts/merx-worker.py",
      top + "/static/",
      top + "/static/deploy_init/",
      top + "/static/deploy_init/readme",
      top + "/static/logic/",
      top + "/static/logic/deps.yaml",
      top + "/static/logic/logic/",
      top + "/static/logic/logic/logic.tar.gz",
      top + "/tools/",
      top + "/tools/check_install_env.sh",
  };
  EXPECT_EQ(names, want);
  EXPECT_EQ(Find(entries, top + "/merx_file")->content, R"({"is_install":true})");
  EXPECT_EQ(Find(entries, top + "/merx_file")->perm, 0644);
  EXPECT_EQ(Find(entries, top + "/conf/cluster-3.yaml")->content, "c3\n");
  EXPECT_EQ(Find(entries, top + "/scripts/merx-worker.py")->perm, 0755);
  EXPECT_EQ(Find(entries, top + "/static/logic/logic/logic.tar.gz")->content, "pkg");
  EXPECT_EQ(*kit::fsx::ReadFile("conf/conf.yaml"), kConfYaml) << "the builder's own file is left as it was";
  struct stat st {};
  ASSERT_EQ(::stat((top + ".tar.gz").c_str(), &st), 0);
  // The archive is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2], "Packaging...");
  // The final line gives the archive's absolute path, made from the working directory.
  EXPECT_EQ(lines_.back(), "Package successfully! Path：" + root_.path() + "/" + top + ".tar.gz");
  EXPECT_TRUE(fs::is_directory("download"));
  // The run goes through these service calls in this order.
  EXPECT_EQ(service_->calls,
            (std::vector<std::string>{"CheckOnlineMode", "CreateCreator", "DownloadLayouts",
                                      "GetReleasePackageInstanceWithClusterSize", "FilterFeedback", "StartDownloader",
                                      "GetDownloadProgress creator-1 downloader-1"}));
}

TEST_F(BuilderTest, UpgradePackageCarriesOnlyLayoutsAndEmptyScriptsAndTools) {
  struct Case {
    std::string name;
    std::string confDir;  // "" = "conf"
    std::vector<std::string> conf;
  } cases[] = {
      {"relative conf_dir", "conf", {"cluster-1.yaml", "cluster-3.yaml", "new_components.yaml"}},
      // An absolute conf_dir is used as it is: its layouts are found.
      {"absolute conf_dir", root_.path() + "/conf", {"cluster-1.yaml", "cluster-3.yaml", "new_components.yaml"}},
  };
  // The organisation goes up for each case so the two archives get different names, because the
  // clock is fixed.
  int64_t org = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_.ConfDir = c.confDir;
    auto builder = Builder();
    // tarPkg packs straight from the site with no download. For an upgrade, scripts and tools are
    // packed as empty directories.
    ASSERT_TRUE(builder.tarPkg(false, org));
    const std::string top = "vantrel-private-" + std::to_string(org) + "-" + std::to_string(kNow);
    std::vector<tests::testing::ReadEntry> entries;
    auto names = ArchiveNames(top + ".tar.gz", &entries);
    std::vector<std::string> want = {top + "/", top + "/conf/"};
    for (const auto& f : c.conf) want.push_back(top + "/conf/" + f);
    for (std::string rest : {"/data/", "/merx_file", "/scripts/", "/static/", "/static/deploy_init/",
                             "/static/deploy_init/readme", "/static/logic/", "/static/logic/deps.yaml",
                             "/static/logic/logic/", "/static/logic/logic/logic.tar.gz", "/tools/"}) {
      want.push_back(top + rest);
    }
    EXPECT_EQ(names, want);
    EXPECT_EQ(Find(entries, top + "/merx_file")->content, R"({"is_install":false})");
    ++org;
  }
  // new_components.yaml is required.
  path_.ConfDir = "conf";
  fs::remove("conf/new_components.yaml");
  // A missing new_components.yaml fails the packing, and neither staging nor archive remains.
  auto missing = Builder().tarPkg(false, 99);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("new_components.yaml"), std::string::npos);
  EXPECT_FALSE(fs::exists("vantrel-private-99-" + std::to_string(kNow)));
  EXPECT_FALSE(fs::exists("vantrel-private-99-" + std::to_string(kNow) + ".tar.gz"));
}

TEST_F(BuilderTest, CollisionsAndLinksFailThePackingAndLeaveNoStaging) {
  const std::string top = "vantrel-private-42-" + std::to_string(kNow);
  // An archive of the same name exists: untouched, the staging goes.
  root_.Write(top + ".tar.gz", "earlier");
  // Packing with the install flag set and organisation 42 meets the archive already written under
  // that name.
  auto taken = Builder().tarPkg(true, 42);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("File exists"), std::string::npos) << taken.error().Text();
  EXPECT_EQ(*kit::fsx::ReadFile(top + ".tar.gz"), "earlier");
  EXPECT_FALSE(fs::exists(top));
  fs::remove(top + ".tar.gz");

  // A staging directory of the same name exists: not reused, not removed.
  fs::create_directory(top);
  root_.Write(top + "/mine", "x");
  // The existing staging directory makes the call fail, and its content is kept.
  ASSERT_FALSE(Builder().tarPkg(true, 42));
  EXPECT_TRUE(fs::exists(top + "/mine"));
  fs::remove_all(top);

  // A symbolic link in a copied tree is named.
  for (std::string link : {"static/logic/link", "conf/cluster-5.yaml", "scripts/link", "tools/link"}) {
    SCOPED_TRACE(link);
    // The link points outside the site; the error names the link's path relative to the site.
    fs::create_symlink("/etc/hostname", link);
    auto linked = Builder().tarPkg(true, 42);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().Text().find(link + ": a symbolic link"), std::string::npos) << linked.error().Text();
    EXPECT_FALSE(fs::exists(top));
    EXPECT_FALSE(fs::exists(top + ".tar.gz"));
    fs::remove(link);
  }
}

TEST_F(BuilderTest, NothingToUpgradeEndsWithTheLatestVersionLine) {
  // A set but empty filtered list means no release is newer than what is installed.
  service_->filtered = std::vector<creator::ReleasePackageInstance>{};
  fs::create_directories("download/old");
  auto built = Builder().Build(ctx_, ::message::Creator_Action_upgrade, {}, 3, 0);
  ASSERT_TRUE(built) << built.error().Text();
  // Nothing to upgrade is a successful outcome, not an error.
  EXPECT_EQ(*built, BuildOutcome::kNothingToUpgrade);
  ASSERT_EQ(lines_.size(), 1u);
  // The single line starts with a date and time in the form year/month/day hour:minute:second.
  EXPECT_TRUE(std::regex_match(
      lines_[0],
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} You have the latest version! There's no need to upgrade\.)")))
      << lines_[0];
  EXPECT_TRUE(fs::exists("download/old")) << "download not recreated";
  EXPECT_FALSE(fs::exists("vantrel-private-42-" + std::to_string(kNow) + ".tar.gz"));
  // The run stops right after filtering, before any download starts.
  EXPECT_EQ(service_->calls.back(), "FilterFeedback");
}

TEST_F(BuilderTest, BuildFailuresStopBeforeTheirNextStep) {
  // An installation without releases is a broken layout, not an up-to-date one.
  service_->releases.clear();
  auto empty = Builder().Build(ctx_, ::message::Creator_Action_install, {}, 7, 0);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Text().find("no release found"), std::string::npos);
  EXPECT_TRUE(lines_.empty());

  service_->calls.clear();
  // Offline, Build stops after the first call, and the error names the repository address as an
  // http URL.
  service_->online = false;
  auto offline = Builder().Build(ctx_, ::message::Creator_Action_install, {}, 7, 0);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Text(), "Connect http://repo.example:8080 error, please check your network.");
  EXPECT_EQ(service_->calls, std::vector<std::string>{"CheckOnlineMode"});

  // A failed download: no archive.
  service_->online = true;
  // The release has only a name, and the progress reply marks that component as failed.
  service_->releases = {{.Name = "logic"}};
  service_->progress = {Progress(1, {{"runtime", 0}, {"logic", 2}})};
  auto failed = Builder().Build(ctx_, ::message::Creator_Action_install, {}, 7, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "logic download error, please retry");
  EXPECT_FALSE(fs::exists("vantrel-private-42-" + std::to_string(kNow) + ".tar.gz"));
  // No download hook is set this time, so the groups that initEnv removed stay removed.
  EXPECT_FALSE(fs::exists("static/logic")) << "initEnv removed the groups before the download";

  // No organisation given and none stored.
  fs::remove("data/org.json");
  auto noOrg = Builder().Build(ctx_, ::message::Creator_Action_upgrade, {}, 1, 0);
  ASSERT_FALSE(noOrg);
}

}  // namespace
}  // namespace internal::pkgbuilder
