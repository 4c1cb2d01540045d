/*
 * Drives OfflineIntake end to end against real directories. Each test writes a gzip tar into the
 * configured package path and calls ExtractOfflinePkg or UploadOfflinePkg through a fake
 * IntakeRun. It then inspects the working directory, the unpack area, the package path and the
 * recorded log lines. The fixture makes a temporary directory, changes the process into its wd
 * subdirectory so the intake's relative paths land there, and restores the start directory
 * afterwards. FakeIntakeRun lets a test choose install versus upgrade, where the package groups
 * live and whether Begin succeeds, and its counters show how far an intake got. Stand-alone tests
 * cover CheckOfflineDirs, RepairInterruptedIntake and the merx_file codec.
 */
#include "creator/offline_intake.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "creator/intake_journal.h"
#include "kit/fsx/fsx.h"
#include "kit/gerr/api_status.h"
#include "slog/context/context.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/small_file_system.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/temp_dir.h"
#include "tools/common/child_process.h"

namespace creator {
namespace {

namespace fs = std::filesystem;
using tests::testing::RecordingLogger;
using tests::testing::TarEntry;

// The error's HTTP status: 0 for a plain error.
int StatusOf(const kit::gerr::Error& e) { return e.AsApiStatus() ? e.AsApiStatus()->Status() : 0; }

// A package "<top>/" with a marker and a small tree of the format.
std::vector<TarEntry> Package(const std::string& top, const std::string& marker) {
  // Directory entries end in a slash, and the worker script carries mode 0755 so a test can check
  // the exec bit survives the copy. The tree holds the top-level names the tests expect to be
  // copied: conf, data, merx_file, scripts, static and tools. The base list has 11 entries, which
  // the entry-limit test builds on.
  return {
      {top + "/", TarEntry::kDir},
      {top + "/conf/", TarEntry::kDir},
      {top + "/conf/new_components.yaml", TarEntry::kFile, "new: 1\n"},
      {top + "/data/", TarEntry::kDir},
      {top + "/merx_file", TarEntry::kFile, marker},
      {top + "/scripts/", TarEntry::kDir},
      {top + "/scripts/merx-worker.py", TarEntry::kFile, "print()\n", 0755},
      {top + "/static/", TarEntry::kDir},
      {top + "/static/logic/", TarEntry::kDir},
      {top + "/static/logic/deps.yaml", TarEntry::kFile, "- {name: a}\n"},
      {top + "/tools/", TarEntry::kDir},
  };
}

// The run as the test sets it, counting what the intake asks of it.
class FakeIntakeRun : public IntakeRun {
 public:
  // IsInstall doubles as a hook. The intake asks it while checking the marker, after the archive
  // is unpacked and before anything is copied, so afterUnpack can fill the disk or kill the
  // process at exactly that point. Calling the std::function from a const method is allowed
  // because its call operator is const.
  bool IsInstall() const override {
    if (afterUnpack) afterUnpack();
    return isInstall;
  }
  // Counting calls lets a refusal test prove the intake never reached the step that replaces
  // package groups. The directory comes from groupsDir, so a test can point the groups outside the
  // working directory or leave the directory unknown.
  PackageGroups Groups() const override {
    ++groupsAsked;
    return PackageGroups{.dir = groupsDir, .names = {"logic", "runtime"}};
  }
  // A test sets beginResult to a failure to refuse the intake up front. Every other test leaves it
  // default-constructed and expects the intake to go on.
  kit::gerr::Result<void> Begin() override { return beginResult; }
  // Counted so a test can check End runs once after a successful intake and never when Begin
  // refused.
  void End() override { ++ended; }

  bool isInstall = true;
  std::function<void()> afterUnpack;  // runs when the marker is checked
  std::string groupsDir = "static";
  // mutable because Groups is a const method that still has to count its calls.
  mutable int groupsAsked = 0;
  int ended = 0;
  kit::gerr::Result<void> beginResult;
};

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getcwd fails rather than truncating when the path is longer than the 4096-byte buffer, and
    // the assertion then stops SetUp.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    startDir_ = here;
    wd_ = dir_.File("wd");
    fs::create_directories(wd_ + "/static");
    fs::create_directories(dir_.File("pkg"));
    // The directories are made before the chdir so it succeeds. This changes process-wide state,
    // so TearDown must return to startDir_; otherwise the next test would start inside a removed
    // temporary directory.
    ASSERT_EQ(::chdir(wd_.c_str()), 0);
    // Both offline directories sit beside wd, not inside it, because CheckOfflineDirs refuses the
    // working directory and its parents. offline_tmp is left uncreated so tests can check whether
    // the intake leaves it behind.
    config_.offline_pkg_path = dir_.File("pkg");
    config_.offline_tmp = dir_.File("tmp");
    // Routing the intake's logging into logger_ is what lets the tests read Errors and Warnings
    // afterwards.
    ctx_ = slog::context::WithLogger(kit::ctx::Context(), logger_);
  }
  void TearDown() override { ASSERT_EQ(::chdir(startDir_.c_str()), 0); }

  // The archive as the one file of offline_pkg_path.
  std::string Place(const std::vector<TarEntry>& entries, const std::string& name = "p.tar.gz") {
    // The intake wants exactly one file in this directory and removes the directory on success.
    // Multi-case tests therefore recreate it before each Place and remove it after a refusal.
    std::string path = config_.offline_pkg_path + "/" + name;
    tests::testing::WriteTarGz(path, entries);
    return path;
  }

  kit::gerr::Result<::message::ExtractOfflinePkgResponse> Extract() {
    // A fresh intake per call, all sharing run_, so counters on the fake add up across calls until
    // a test resets them.
    OfflineIntake intake(config_, "static", run_);
    return intake.ExtractOfflinePkg(ctx_, ::message::ExtractOfflinePkgRequest());
  }

  // Names the staged copy leaves behind, anywhere under the working directory.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    // Staged copies carry .merix-intake in their names, so any hit means an intake left a
    // half-copied file or directory behind. The recursive walk also covers the trees the package
    // added.
    for (const auto& e : fs::recursive_directory_iterator(wd_)) {
      if (e.path().filename().string().find(".merix-intake") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }

  std::string Read(const std::string& relative) {
    auto text = kit::fsx::ReadFile(wd_ + "/" + relative);
    // A missing file reads as the text <missing>, which the expectations compare against directly.
    return text ? *text : "<missing>";
  }

  tests::testing::TempDir dir_;
  std::string startDir_;
  std::string wd_;
  Config config_;
  // The pointer is shared with each OfflineIntake, so a test can still set and read the fake's
  // fields after the intake is built.
  std::shared_ptr<FakeIntakeRun> run_ = std::make_shared<FakeIntakeRun>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  kit::ctx::Context ctx_;
};

TEST_F(IntakeTest, InstallationPackageLandsInTheWorkingDirectoryAndTheAreasGo) {
  // static/logic holds one of the fake's two groups, so this file must be gone after the intake
  // replaces the group whole.
  kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old.tar.gz", "old", 0644);
  Place(Package("vantrel-private-5-1", R"({"is_install":true})"));
  auto reply = Extract();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_TRUE(reply->isvalid());
  EXPECT_EQ(Read("static/logic/deps.yaml"), "- {name: a}\n");
  EXPECT_FALSE(fs::exists(wd_ + "/static/logic/old.tar.gz"));
  EXPECT_EQ(Read("conf/new_components.yaml"), "new: 1\n");
  EXPECT_EQ(Read("merx_file"), R"({"is_install":true})");
  EXPECT_TRUE(fs::is_directory(wd_ + "/data"));
  EXPECT_TRUE(fs::is_directory(wd_ + "/tools"));
  // Only the owner exec bit is masked, so the check holds whatever the umask did to the other
  // bits.
  EXPECT_EQ(fs::status(wd_ + "/scripts/merx-worker.py").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // After success both the unpack area and the package path are gone, and End has run once.
  EXPECT_FALSE(fs::exists(config_.offline_tmp));
  EXPECT_FALSE(fs::exists(config_.offline_pkg_path));
  EXPECT_EQ(run_->groupsAsked, 1);
  EXPECT_EQ(run_->ended, 1);
  EXPECT_TRUE(Leftovers().empty());
  // The package directory is gone, so a second extraction fails at its listing.
  auto again = Extract();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("读取离线包路径(" + config_.offline_pkg_path + ")失败, 错误详情="),
            std::string::npos)
      << again.error().Text();
}

// In the case table below, a marker matches when is_install equals the run's kind. An empty object
// and JSON null count as not an install, so they pass for an upgrade run and are refused with
// status 400 for an install run. A string value or text that is not JSON is a plain error with
// status 0.
TEST_F(IntakeTest, MarkerMustMatchTheRunAndAMismatchTouchesNothing) {
  struct Case {
    bool runIsInstall;
    std::string marker;
    std::string refusal;  // empty: accepted
    int status;
  } cases[] = {
      {true, R"({"is_install":true})", "", 0},
      {false, R"({"is_install":false})", "", 0},
      {false, R"({})", "", 0},
      {false, R"({"is_install":false,"other":1})", "", 0},
      {false, "null", "", 0},
      {true, "null", "上传包类型与部署类型不符，不能传安装包", 400},
      {true, R"({"is_install":false})", "上传包类型与部署类型不符，不能传安装包", 400},
      {true, R"({})", "上传包类型与部署类型不符，不能传安装包", 400},
      {false, R"({"is_install":true})", "上传包类型与部署类型不符，不能传升级包", 400},
      {false, R"({"is_install":"true"})", "is_install is not a boolean", 0},
      {false, R"(not json)", "not valid JSON", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    // Each case recreates the package path and the old group file, because an accepted case
    // removes the former and replaces the latter.
    fs::create_directories(config_.offline_pkg_path);
    fs::create_directories(wd_ + "/static/logic");
    kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old", "old", 0644);
    run_->isInstall = c.runIsInstall;
    run_->groupsAsked = 0;
    Place(Package("top", c.marker));
    auto reply = Extract();
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      // Removing the copied marker lets the next refused case check that nothing was written.
      fs::remove(wd_ + "/merx_file");
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().Text().find(c.refusal), std::string::npos) << reply.error().Text();
    EXPECT_EQ(StatusOf(reply.error()), c.status);
    // Zero means the refusal came before the groups were asked for, which is why static/logic/old
    // must still read "old".
    EXPECT_EQ(run_->groupsAsked, 0);
    EXPECT_EQ(Read("static/logic/old"), "old");
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    ASSERT_FALSE(logger_->Errors().empty());
    EXPECT_TRUE(logger_->Errors().back().starts_with("校验离线包失败，err=")) << logger_->Errors().back();
    // The archive stays for another try; the unpack area is emptied.
    EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz"));
    EXPECT_FALSE(fs::exists(config_.offline_tmp));
    // Refused cases leave the archive in place, so it is removed by hand before the next Place;
    // otherwise the path would hold two files.
    fs::remove_all(config_.offline_pkg_path);
  }
}

TEST_F(IntakeTest, TopDirectoryRules) {
  // The message starts with the configured path, so it is built here rather than written as a
  // literal.
  const std::string tooMany = config_.offline_pkg_path + "路径下只能有一个文件";
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string refusal;
    std::string logged = {};  // the error line of a refusal
  } cases[] = {
      {"one dir and a stray file",
       [] {
         // A stray file at the top level does not count as a second directory, and b is taken.
         auto e = Package("b", R"({"is_install":true})");
         e.insert(e.begin(), {"a-stray.txt", TarEntry::kFile, "x"});
         return e;
       }(),
       ""},
      {"two dirs: the first in name order",
       [] {
         // b comes first in the archive, but a wins by name order. Only a carries an install
         // marker, so success here and merx_file reading as install show that a was chosen.
         auto e = Package("b", R"({"is_install":false})");
         auto a = Package("a", R"({"is_install":true})");
         e.insert(e.end(), a.begin(), a.end());
         return e;
       }(),
       ""},
      {"three entries",
       [] {
         // Three top-level entries are refused although the two-entry cases above pass. With two
         // directories, c, and a file, d.txt, the count that decides here is the number of
         // entries.
         auto e = Package("b", R"({"is_install":true})");
         e.push_back({"c/", TarEntry::kDir});
         e.push_back({"d.txt", TarEntry::kFile, "x"});
         return e;
       }(),
       tooMany, "number of files in untar pkg path has more than 1 dir"},
      {"no directory",
       {{"only.txt", TarEntry::kFile, "x"}},
       "解压路径下找不到目录",
       "get tar dir error, err=解压路径下找不到目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config_.offline_pkg_path);
    Place(c.entries);
    auto reply = Extract();
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      // Each accepted case's chosen directory has the install marker, so this one expectation fits
      // both of them.
      EXPECT_EQ(Read("merx_file"), R"({"is_install":true})");
      fs::remove(wd_ + "/merx_file");
      // The accepted case asked for the groups once; resetting lets the next refused case expect
      // zero.
      run_->groupsAsked = 0;
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().Text().find(c.refusal), std::string::npos) << reply.error().Text();
    EXPECT_EQ(StatusOf(reply.error()), 400);
    EXPECT_EQ(run_->groupsAsked, 0);
    ASSERT_FALSE(logger_->Errors().empty());
    EXPECT_EQ(logger_->Errors().back(), c.logged);
    // Every refusal here also empties the unpack area.
    EXPECT_FALSE(fs::exists(config_.offline_tmp));
    fs::remove_all(config_.offline_pkg_path);
  }
}

TEST_F(IntakeTest, PackagePathMustHoldExactlyOneFile) {
  auto none = Extract();
  ASSERT_FALSE(none);
  // The first call runs with the empty directory made in SetUp.
  EXPECT_NE(none.error().Text().find(config_.offline_pkg_path + "路径下找不到压缩包"), std::string::npos);
  EXPECT_EQ(StatusOf(none.error()), 400);

  Place(Package("top", R"({"is_install":true})"), "a.tar.gz");
  Place(Package("top", R"({"is_install":true})"), "b.tar.gz");
  auto two = Extract();
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().Text().find(config_.offline_pkg_path + "路径下只能有一个文件"), std::string::npos);
  // Two files are refused before unpacking, so the unpack area never appears.
  EXPECT_EQ(logger_->Errors().back(), "number of files in pkg path has more than 1 file");
  EXPECT_FALSE(fs::exists(config_.offline_tmp)) << "refused before anything was unpacked";
}

TEST_F(IntakeTest, CopyMergesReplacesAndSkipsDotAndForeignEntries) {
  // conf.yaml and cluster-1.yaml exist only in the working directory and must survive.
  // new_components.yaml is in both, so the package's copy replaces it.
  fs::create_directories(wd_ + "/conf");
  kit::fsx::WriteFileAtomic(wd_ + "/conf/conf.yaml", "mine\n", 0644);
  kit::fsx::WriteFileAtomic(wd_ + "/conf/cluster-1.yaml", "mine\n", 0644);
  kit::fsx::WriteFileAtomic(wd_ + "/conf/new_components.yaml", "old\n", 0644);
  auto entries = Package("top", R"({"is_install":true})");
  entries.push_back({"top/.hidden", TarEntry::kFile, "h"});
  entries.push_back({"top/bin/", TarEntry::kDir});
  entries.push_back({"top/bin/merixd", TarEntry::kFile, "evil", 0755});
  entries.push_back({"top/notes.txt", TarEntry::kFile, "n"});
  Place(entries);
  auto reply = Extract();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(Read("conf/conf.yaml"), "mine\n");
  EXPECT_EQ(Read("conf/cluster-1.yaml"), "mine\n");
  EXPECT_EQ(Read("conf/new_components.yaml"), "new: 1\n");
  // Dot entries are skipped without a warning, which is why exactly two warnings follow.
  EXPECT_FALSE(fs::exists(wd_ + "/.hidden"));
  EXPECT_FALSE(fs::exists(wd_ + "/bin"));
  EXPECT_FALSE(fs::exists(wd_ + "/notes.txt"));
  // bin and notes.txt are not names of the format, so each is skipped with one warning, in archive
  // order.
  ASSERT_EQ(logger_->Warnings().size(), 2u);
  EXPECT_NE(logger_->Warnings()[0].find("bin"), std::string::npos);
  EXPECT_NE(logger_->Warnings()[1].find("notes.txt"), std::string::npos);
}

// A package from an older builder carries the builder's configuration: the
// service keeps its own (or has none), and says so.
TEST_F(IntakeTest, TheServicesOwnConfigurationIsNeverReplaced) {
  // The package brings both service configuration files. Each pass expects both to be skipped with
  // a warning, whether or not the working directory has its own.
  auto entries = Package("top", R"({"is_install":true})");
  entries.push_back({"top/conf/conf.yaml", TarEntry::kFile, "service: {port: 1}\n"});
  entries.push_back({"top/conf/conf.default.yaml", TarEntry::kFile, "service: {port: 2}\n"});
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "the service's own files" : "none in the working directory");
    // Clearing conf first makes the second pass start with no configuration at all.
    fs::remove_all(wd_ + "/conf");
    if (own) {
      fs::create_directories(wd_ + "/conf");
      kit::fsx::WriteFileAtomic(wd_ + "/conf/conf.yaml", "mine\n", 0600);
      kit::fsx::WriteFileAtomic(wd_ + "/conf/conf.default.yaml", "shipped\n", 0644);
    }
    // Clearing makes the exact warning list below count only this pass.
    logger_->Clear();
    fs::create_directories(config_.offline_pkg_path);
    Place(entries);
    auto reply = Extract();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(Read("conf/new_components.yaml"), "new: 1\n");
    EXPECT_EQ(Read("conf/conf.yaml"), own ? "mine\n" : "<missing>");
    EXPECT_EQ(Read("conf/conf.default.yaml"), own ? "shipped\n" : "<missing>");
    EXPECT_EQ(
        logger_->Warnings(),
        (std::vector<std::string>{"offline package entry conf/conf.yaml skipped: the service keeps its own",
                                  "offline package entry conf/conf.default.yaml skipped: the service keeps its own"}));
  }
}

// The package groups of the run's static directory are replaced whole (a
// group the package lacks goes); other entries of static are filled.
TEST_F(IntakeTest, PackageGroupsAreReplacedWholeAndTheRestIsFilled) {
  // logic and runtime are the fake's groups. The package has logic but not runtime, so runtime
  // must vanish. extra is not a group, so it is merged: keep stays and new is added.
  for (const char* f : {"static/logic/old.tar.gz", "static/runtime/r.tar.gz", "static/extra/keep"}) {
    fs::create_directories(fs::path(wd_ + "/" + f).parent_path());
    kit::fsx::WriteFileAtomic(wd_ + "/" + f, "old", 0644);
  }
  auto entries = Package("top", R"({"is_install":true})");
  entries.push_back({"top/static/extra/", TarEntry::kDir});
  entries.push_back({"top/static/extra/new", TarEntry::kFile, "new"});
  Place(entries);
  ASSERT_TRUE(Extract());
  EXPECT_EQ(Read("static/logic/deps.yaml"), "- {name: a}\n");
  EXPECT_FALSE(fs::exists(wd_ + "/static/logic/old.tar.gz"));
  EXPECT_FALSE(fs::exists(wd_ + "/static/runtime"));
  EXPECT_EQ(Read("static/extra/keep"), "old");
  EXPECT_EQ(Read("static/extra/new"), "new");

  // The run's static directory elsewhere: its groups go, wd/static is filled.
  const std::string other = dir_.File("other-static");
  fs::create_directories(other + "/logic");
  fs::create_directories(other + "/deploy_init");
  kit::fsx::WriteFileAtomic(wd_ + "/static/logic/mine", "m", 0644);
  // Groups are now looked for under other. Its logic goes, deploy_init is not a group and stays,
  // and the package's logic files are merged into wd/static beside mine.
  run_->groupsDir = other;
  fs::create_directories(config_.offline_pkg_path);
  Place(Package("top", R"({"is_install":true})"));
  ASSERT_TRUE(Extract());
  EXPECT_FALSE(fs::exists(other + "/logic"));
  EXPECT_TRUE(fs::exists(other + "/deploy_init"));
  EXPECT_EQ(Read("static/logic/mine"), "m");
  EXPECT_TRUE(Leftovers().empty());

  // Before the first run no static directory is known: nothing changes.
  run_->groupsDir = "";
  fs::create_directories(config_.offline_pkg_path);
  Place(Package("top", R"({"is_install":true})"));
  auto unknown = Extract();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(StatusOf(unknown.error()), 500);
  EXPECT_NE(unknown.error().Text().find("清理旧的merx目录失败，错误详情=the static directory is not known"),
            std::string::npos)
      << unknown.error().Text();
  EXPECT_EQ(Read("static/logic/mine"), "m");
}

TEST_F(IntakeTest, AMissingMarkerIsPlainAndATopDirectoryWithoutEntriesFails) {
  Place({{"top/", TarEntry::kDir}, {"top/merx_file", TarEntry::kFile, "{}"}, {"top/.x", TarEntry::kFile, "x"}});
  // The marker {} counts as not an install, so an upgrade run accepts it.
  run_->isInstall = false;
  // merx_file alone is an entry of the format: copied.
  ASSERT_TRUE(Extract());

  fs::create_directories(config_.offline_pkg_path);
  Place({{"top/", TarEntry::kDir}, {"top/.x", TarEntry::kFile, "x"}, {"top/junk", TarEntry::kFile, "x"}});
  // Clears the marker copied by the first intake so it cannot be mistaken for this one's.
  fs::remove(wd_ + "/merx_file");
  // This top directory has only a dot entry and a foreign file: nothing of the format and no
  // marker.
  auto empty = Extract();
  ASSERT_FALSE(empty);
  // The marker is missing: the read error is plain.
  EXPECT_EQ(StatusOf(empty.error()), 0);
}

// A directory of the package where the working directory has a file fails
// the copy before anything is replaced: the groups, the layouts and the
// scripts stay as they were, and no staged name is left behind.
TEST_F(IntakeTest, ATypeClashLeavesTheWorkingDirectoryAsItWas) {
  struct Case {
    std::string name;
    std::string wdFile;          // a file in the working directory ...
    std::vector<TarEntry> more;  // ... where the package has a directory
    std::string err;
  } cases[] = {
      {"a layout",
       "conf/cluster-3.yaml",
       {{"top/conf/cluster-3.yaml/", TarEntry::kDir}, {"top/conf/cluster-3.yaml/x", TarEntry::kFile, "x"}},
       "conf/cluster-3.yaml: a directory in the package, a file in the working directory"},
      {"scripts", "scripts", {}, "scripts: a directory in the package, a file in the working directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds wd from scratch, so the clash file is the only difference between cases.
    fs::remove_all(wd_);
    for (const char* f : {"static/logic/old.tar.gz", "conf/new_components.yaml"}) {
      fs::create_directories(fs::path(wd_ + "/" + f).parent_path());
      kit::fsx::WriteFileAtomic(wd_ + "/" + f, "old", 0644);
    }
    fs::create_directories(fs::path(wd_ + "/" + c.wdFile).parent_path());
    kit::fsx::WriteFileAtomic(wd_ + "/" + c.wdFile, "a file", 0644);
    // wd was removed and recreated, so the process's working directory still refers to the deleted
    // one; changing into it again makes relative paths resolve in the new tree.
    ASSERT_EQ(::chdir(wd_.c_str()), 0);
    fs::create_directories(config_.offline_pkg_path);
    auto entries = Package("top", R"({"is_install":true})");
    // The scripts case adds nothing: the base package already has a scripts directory where wd now
    // has a file.
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    Place(entries);
    auto failed = Extract();
    ASSERT_FALSE(failed);
    EXPECT_EQ(StatusOf(failed.error()), 500);
    // The whole text is compared, so the error code, message and the path of the clash are all
    // fixed by this test.
    EXPECT_EQ(
        failed.error().Text(),
        "[100011]ERR_INTERNAL: 拷贝解压后文件失败，out=nothing replaced, the working directory is as it was, err=" +
            c.err);
    EXPECT_EQ(logger_->Errors().back(),
              "cp files error, out=nothing replaced, the working directory is as it was, err=" + c.err);
    EXPECT_EQ(Read("static/logic/old.tar.gz"), "old");
    EXPECT_EQ(Read("conf/new_components.yaml"), "old");
    EXPECT_EQ(Read(c.wdFile), "a file");
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    EXPECT_FALSE(fs::exists(wd_ + "/data"));
    // The copy stages under .merix-intake names before replacing, so none of them may survive a
    // failed copy.
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(fs::exists(config_.offline_tmp));
    EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz")) << "the archive stays for another try";
    fs::remove_all(config_.offline_pkg_path);
  }
}

// A package may not bring the intake's own staging names, not even inside a
// package group that is replaced whole; a file name as long as the file system
// allows is taken in (it is staged under a short name).
TEST_F(IntakeTest, StagingNamesAreRefusedAndNamesOfAnyLengthTakenIn) {
  // 250 bytes is close to the usual 255-byte limit on a file name, so a staged name built by
  // adding a suffix to it would not fit.
  const std::string longName(250, 'n');
  struct Case {
    std::string name;
    std::vector<TarEntry> more;
    // Staging names are refused even inside static/logic, a group the intake would otherwise
    // replace whole.
    std::string refusal;  // empty: taken in
  } cases[] = {
      {"a staging name in a group",
       {{"top/static/logic/.deps.yaml.merix-intake", TarEntry::kFile, "x"}},
       "static/logic/.deps.yaml.merix-intake: a name the intake keeps for its staging"},
      {"a staging name in a new directory",
       {{"top/tools/.merix-intake.0", TarEntry::kFile, "x"}},
       "tools/.merix-intake.0: a name the intake keeps for its staging"},
      {"a name of 250 bytes",
       {{"top/static/logic/" + longName, TarEntry::kFile, "long"}, {"top/conf/" + longName, TarEntry::kFile, "long"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(wd_);
    fs::create_directories(wd_ + "/static/logic");
    fs::create_directories(wd_ + "/conf");
    kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old.tar.gz", "old", 0644);
    ASSERT_EQ(::chdir(wd_.c_str()), 0);
    fs::create_directories(config_.offline_pkg_path);
    auto entries = Package("top", R"({"is_install":true})");
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    Place(entries);
    auto reply = Extract();
    // Checked before the branch, so both refused and accepted cases must leave no staged names.
    EXPECT_TRUE(Leftovers().empty());
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(Read("static/logic/" + longName), "long");
      EXPECT_EQ(Read("conf/" + longName), "long");
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(
        reply.error().Text(),
        "[100011]ERR_INTERNAL: 拷贝解压后文件失败，out=nothing replaced, the working directory is as it was, err=" +
            c.refusal);
    EXPECT_EQ(Read("static/logic/old.tar.gz"), "old");
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    fs::remove_all(config_.offline_pkg_path);
  }
}

// While the run's downloader fills the static directory, an intake is refused
// before it touches anything.
TEST_F(IntakeTest, AnIntakeThatMayNotBeginTouchesNothing) {
  // The failure is plain, yet the reply comes back as a failed precondition with code 100001.
  run_->beginResult = kit::gerr::Fail("other downloader is running");
  fs::create_directories(wd_ + "/static/logic");
  kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old.tar.gz", "old", 0644);
  // Leftovers in the unpack area must survive a refused intake, showing it removed nothing on the
  // way in.
  fs::create_directories(config_.offline_tmp + "/earlier");
  Place(Package("top", R"({"is_install":true})"));
  auto refused = Extract();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[100001]ERR_FAILED_PRECONDITION: other downloader is running");
  EXPECT_EQ(logger_->Errors().back(), "offline intake refused, err=other downloader is running");
  EXPECT_EQ(Read("static/logic/old.tar.gz"), "old");
  EXPECT_TRUE(fs::exists(config_.offline_tmp + "/earlier"));
  EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz"));
  // Neither End nor Groups is called, so a refused Begin needs no matching End.
  EXPECT_EQ(run_->ended, 0);
  EXPECT_EQ(run_->groupsAsked, 0);
}

TEST_F(IntakeTest, APackageWithTooManyEntriesIsRefused) {
  auto entries = Package("top", R"({"is_install":true})");
  // The base package has 11 entries, so the first added name is top/data/00011. The loop stops at
  // kMaxPackageEntries + 1 entries, one over the limit.
  while (entries.size() <= kMaxPackageEntries) {
    entries.push_back({fmt::format("top/data/{:05}", entries.size()), TarEntry::kFile, ""});
  }
  Place(entries);
  auto refused = Extract();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Text(),
      fmt::format("[100011]ERR_INTERNAL: 解压包失败，err=the archive holds more than {} entries", kMaxPackageEntries));
  // The unpack area is removed even though the refusal came during unpacking.
  EXPECT_FALSE(fs::exists(config_.offline_tmp));
  EXPECT_EQ(run_->groupsAsked, 0);
}

using tests::testing::SmallFileSystem;

// The disk of the working directory fills up while the package is taken in:
// the copy fails before anything is replaced, the staged part goes, and the
// same package goes through once there is room.
TEST_F(IntakeTest, AFullDiskWhileStagingLeavesTheWorkingDirectoryAsItWas) {
  SmallFileSystem small(wd_, "4m");
  MOUNT_OR_NOT_RUN(small);
  ASSERT_EQ(::chdir(wd_.c_str()), 0);  // the working directory on the small file system
  for (const char* f : {"static/logic/old.tar.gz", "conf/new_components.yaml", "scripts/merx-worker.py"}) {
    fs::create_directories(fs::path(wd_ + "/" + f).parent_path());
    kit::fsx::WriteFileAtomic(wd_ + "/" + f, "old", 0644);
  }
  auto entries = Package("top", R"({"is_install":true})");
  // 1 << 20 bytes is 1 MiB, far more than the 64 KiB the filler leaves free, so staging it runs
  // out of space.
  entries.push_back({"top/static/logic/big.tar.gz", TarEntry::kFile, std::string(1 << 20, 'p')});
  Place(entries);
  const std::string filler = wd_ + "/filler";
  // The filler is written only once the archive is unpacked. That way unpacking succeeds and the
  // copy into the working directory is what meets the full disk.
  run_->afterUnpack = [&] {
    const uint64_t keep = 64 * 1024;
    // Free() is read at call time, so the filler takes all but 64 KiB of whatever is free then.
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(filler, std::string(small.Free() - keep, 'f'), 0644));
  };
  auto failed = Extract();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with(
      "[100011]ERR_INTERNAL: 拷贝解压后文件失败，out=nothing replaced, the working directory is as it was, err="))
      << failed.error().Text();
  // The message carries the file system's own error text.
  EXPECT_NE(failed.error().Text().find("No space left on device"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(Read("static/logic/old.tar.gz"), "old");
  EXPECT_EQ(Read("conf/new_components.yaml"), "old");
  EXPECT_EQ(Read("scripts/merx-worker.py"), "old");
  EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(fs::exists(config_.offline_tmp));
  EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz"));

  run_->afterUnpack = nullptr;
  // With the filler gone and afterUnpack cleared, the same archive, still in the package path,
  // goes through.
  fs::remove(filler);
  auto again = Extract();
  ASSERT_TRUE(again) << again.error().Text();
  // The file size shows the full 1 MiB landed, not just that the file exists.
  EXPECT_EQ(fs::file_size(wd_ + "/static/logic/big.tar.gz"), 1u << 20);
  EXPECT_FALSE(fs::exists(wd_ + "/static/logic/old.tar.gz"));
  EXPECT_EQ(Read("conf/new_components.yaml"), "new: 1\n");
}

// A package that unpacks to more than the unpack area's file system can hold
// (less its margin) is refused at the entry that would pass the bound, before
// that entry is written; the unpack area is emptied.
TEST_F(IntakeTest, APackageBeyondTheFreeSpaceIsRefusedBeforeItIsWritten) {
  SmallFileSystem small(dir_.File("small"), "4m");
  MOUNT_OR_NOT_RUN(small);
  // Only the unpack area is on the small file system; wd stays on the ordinary temporary
  // directory.
  config_.offline_tmp = dir_.File("small/offline_tmp");
  fs::create_directories(wd_ + "/static/logic");
  kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old.tar.gz", "old", 0644);
  auto entries = Package("top", R"({"is_install":true})");
  // 16 << 20 is 16777216 bytes, the figure the message must name. It is four times the 4m file
  // system, so the bound is passed at this entry.
  entries.push_back({"top/static/logic/bomb.bin", TarEntry::kFile, std::string(16 << 20, '\0')});
  Place(entries);
  auto refused = Extract();
  ASSERT_FALSE(refused);
  const std::string text = refused.error().Text();
  EXPECT_TRUE(text.starts_with("[100011]ERR_INTERNAL: 解压包失败，err=the archive unpacks to more than ")) << text;
  EXPECT_NE(text.find("(at \"top/static/logic/bomb.bin\", 16777216 bytes): the free space of the file system of " +
                      dir_.File("small")),
            std::string::npos)
      << text;
  // Under 256 KiB used shows that the 16 MiB entry was never written, not that it was written and
  // then removed.
  EXPECT_LT(small.Used(), 256u * 1024) << "nothing of the bomb was written";
  EXPECT_FALSE(fs::exists(config_.offline_tmp));
  EXPECT_EQ(Read("static/logic/old.tar.gz"), "old");
}

TEST_F(IntakeTest, TraversalAndLinkEntriesAreRefusedWithNothingWritten) {
  struct Case {
    std::string name;
    TarEntry bad;
  } cases[] = {
      {"dot-dot", {"top/../../escaped", TarEntry::kFile, "x"}},
      {"absolute", {"/tmp/merix-intake-absolute", TarEntry::kFile, "x"}},
      {"symlink", {"top/static/link", TarEntry::kSymlink, "/etc/passwd"}},
      {"hardlink", {"top/static/hard", TarEntry::kHardlink, "top/merx_file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config_.offline_pkg_path);
    auto entries = Package("top", R"({"is_install":true})");
    entries.push_back(c.bad);
    Place(entries);
    auto reply = Extract();
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().Text().find("解压包失败，err="), std::string::npos) << reply.error().Text();
    EXPECT_EQ(StatusOf(reply.error()), 500);
    EXPECT_EQ(run_->groupsAsked, 0);
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    // offline_tmp is dir_/tmp, so top/../../escaped resolves to dir_/escaped; that path must not
    // exist.
    EXPECT_FALSE(fs::exists(dir_.File("escaped")));
    EXPECT_FALSE(fs::exists("/tmp/merix-intake-absolute"));
    fs::remove_all(config_.offline_pkg_path);
  }
}

TEST_F(IntakeTest, UploadTakesTheFileAndLeavesItWhereItIs) {
  OfflineIntake intake(config_, "static", run_);
  // A path that does not exist fails on opening with status 500 and a matching error line in the
  // log.
  auto missing = intake.UploadOfflinePkg(ctx_, {"pkg.tar.gz", "application/gzip", dir_.File("nope")});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("打开文件失败，err="), std::string::npos);
  EXPECT_EQ(StatusOf(missing.error()), 500);
  EXPECT_TRUE(logger_->Errors().back().starts_with("open pkg error, err="));

  const std::string upload = dir_.File("upload.tar.gz");
  tests::testing::WriteTarGz(upload, Package("top", R"({"is_install":true})"));
  auto r = intake.UploadOfflinePkg(ctx_, {"pkg.tar.gz", "application/gzip", upload});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Read("merx_file"), R"({"is_install":true})");
  // Upload reads the file from where the HTTP layer left it and never moves or deletes it.
  EXPECT_TRUE(fs::exists(upload)) << "the upload belongs to the HTTP layer";
  // The package path made in SetUp is removed after the upload as well.
  EXPECT_FALSE(fs::exists(config_.offline_pkg_path));
}

// A package whose YAML a later stage could not read (the layouts, the new
// components, a group's deps.yaml, a package's description) is refused
// before anything is copied, naming the file in the package and the line;
// the archive stays for another try.
TEST_F(IntakeTest, APackageWithYamlTheLaterStagesCannotReadIsRefusedNamingFileAndLine) {
  struct Case {
    std::string name;
    std::vector<TarEntry> more;
    std::string err;  // empty: taken in
  } cases[] = {
      {"a key given twice in deps.yaml",
       {{"top/static/logic/deps.yaml", TarEntry::kFile, "- {name: a, version: 1.0}\n- name: b\n  name: c\n"}},
       "static/logic/deps.yaml: line 3: key \"[1].name\" given twice (first at line 2)"},
      {"a port that is NaN in a package description",
       {{"top/static/logic/web/", TarEntry::kDir},
        {"top/static/logic/web/package.conf.yaml", TarEntry::kFile, "service_list:\n  - name: web\n    port: .nan\n"}},
       "static/logic/web/package.conf.yaml: line 3: service_list[0].port: \".nan\" is not an integer"},
      {"a bad indent in a layout",
       {{"top/conf/cluster-3.yaml", TarEntry::kFile, "host1:\n  - a\n - b\n"}},
       "conf/cluster-3.yaml: yaml-cpp: error at line 3, column 2: end of map not found"},
      {"a layout host that is no list",
       {{"top/conf/cluster-1.yaml", TarEntry::kFile, "host1: [a]\nhost2: {b: 1}\n"}},
       "conf/cluster-1.yaml: line 2: cluster layout: host2: expected a list of package names, found a mapping"},
      {"new components that are no list",
       {{"top/conf/new_components.yaml", TarEntry::kFile, "components:\n  name: x\n"}},
       "conf/new_components.yaml: line 2: components: expected a list, found a mapping"},
      {"well-formed files, and a description no stage reads (its group has no deps.yaml)",
       {{"top/static/logic/deps.yaml", TarEntry::kFile, "- {name: web, version: 1.0}\n"},
        {"top/static/logic/web/", TarEntry::kDir},
        {"top/static/logic/web/package.conf.yaml", TarEntry::kFile, "service_list: [{name: web, port: 80}]\n"},
        {"top/conf/cluster-1.yaml", TarEntry::kFile, "host1: [web]\n"},
        {"top/static/runtime/", TarEntry::kDir},
        {"top/static/runtime/r/", TarEntry::kDir},
        {"top/static/runtime/r/package.conf.yaml", TarEntry::kFile, "port: [\n"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(wd_ + "/static/logic");
    kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old", "old", 0644);
    fs::create_directories(config_.offline_pkg_path);
    run_->groupsAsked = 0;
    auto entries = Package("top", R"({"is_install":true})");
    // The case's files in place of the package's own of the same name.
    std::erase_if(entries, [&](const TarEntry& e) {
      return std::any_of(c.more.begin(), c.more.end(), [&](const TarEntry& m) { return m.name == e.name; });
    });
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    Place(entries);
    auto reply = Extract();
    // The last case passes: runtime has no deps.yaml, so the broken package.conf.yaml under it is
    // not parsed.
    if (c.err.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      fs::remove(wd_ + "/merx_file");
      continue;
    }
    ASSERT_FALSE(reply);
    // Parse failures come back as invalid-argument errors with status 400. The text names the path
    // inside the package, so it holds no temporary directory and can be compared whole.
    EXPECT_EQ(reply.error().Text(), "[100000]ERR_INVALID_ARGUMENT: 离线包文件解析失败，err=" + c.err);
    EXPECT_EQ(StatusOf(reply.error()), 400);
    ASSERT_FALSE(logger_->Errors().empty());
    EXPECT_EQ(logger_->Errors().back(), "校验离线包失败，err=" + c.err);
    EXPECT_EQ(run_->groupsAsked, 0);
    EXPECT_EQ(Read("static/logic/old"), "old");
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    EXPECT_FALSE(fs::exists(config_.offline_tmp));
    EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz"));
    fs::remove_all(config_.offline_pkg_path);
  }
}

// A kill in the middle of an intake leaves its unpack area; the start-up
// repair removes it, and says so.
TEST_F(IntakeTest, TheStartupRepairRemovesTheUnpackAreaOfAnIntakeKilledOnTheWay) {
  fs::create_directories(wd_ + "/static/logic");
  kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old", "old", 0644);
  Place(Package("top", R"({"is_install":true})"));
  // The intake runs in a forked child so the kill ends only the child, and the test process can
  // inspect what was left.
  auto child = tools::common::ChildProcess::Fork({}, [&] {
    // _exit ends the child without unwinding, so the intake's own cleanup never runs. The exit
    // status 77 tells this apart from the child returning normally.
    run_->afterUnpack = [] { ::_exit(77); };  // killed once the package is unpacked
    (void)Extract();
    return 0;
  });
  ASSERT_TRUE(child) << child.error().Text();
  const int status = (*child)->Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77);
  // The unpacked tree is still in the unpack area: the situation the repair has to handle.
  ASSERT_TRUE(fs::exists(config_.offline_tmp + "/top/merx_file"));

  // The repair removes the unpack area but leaves the group file and the archive in the package
  // path.
  auto repaired = RepairInterruptedIntake(wd_, config_.offline_tmp);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(repaired->value_or(""),
            "removed " + config_.offline_tmp + ", the unpack area of an offline intake cut short");
  EXPECT_FALSE(fs::exists(config_.offline_tmp));
  EXPECT_EQ(Read("static/logic/old"), "old");
  EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz"));
  // Nothing left: the next start has nothing to say.
  EXPECT_FALSE(RepairInterruptedIntake(wd_, config_.offline_tmp).value_or(std::optional<std::string>("?")));
}

TEST_F(IntakeTest, AnIntakeChecksItsDirectoriesBeforeRemovingAnything) {
  // "." is the working directory itself. The intake checks this before removing anything, so
  // static must still exist afterwards.
  config_.offline_tmp = ".";
  Place(Package("top", R"({"is_install":true})"));
  auto reply = Extract();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Text().find("删除压缩包文件失败，err=invalid config: creator.offline_tmp"), std::string::npos)
      << reply.error().Text();
  EXPECT_TRUE(fs::exists(wd_ + "/static"));
}

TEST_F(IntakeTest, OfflineDirectoriesMustBeSafeToRemove) {
  // Paths are compared after normalising, as the cases below show. "//" is the root, "./" and ".."
  // are the working directory or a parent, dir_.path() is wd's parent, and both "static/" and wd_
  // + "/static" equal the static directory given as "static" or "./static". Relative names beside
  // the working directory are accepted.
  const std::string ok1 = dir_.File("tmp"), ok2 = dir_.File("pkg");
  struct Case {
    std::string tmp, pkg, staticDir, refusal;
  } cases[] = {
      {ok1, ok2, "static", ""},
      {"offline_tmp", "offline_pkg", "static", ""},
      {"", ok2, "static", "creator.offline_tmp: empty"},
      {ok1, "", "static", "creator.offline_pkg_path: empty"},
      {"/", ok2, "static", "is the root directory"},
      {ok1, "//", "static", "is the root directory"},
      {".", ok2, "static", "is the working directory or one of its parents"},
      {ok1, "./", "static", "is the working directory or one of its parents"},
      {wd_, ok2, "static", "is the working directory or one of its parents"},
      {"..", ok2, "static", "is the working directory or one of its parents"},
      {ok1, dir_.path(), "static", "is the working directory or one of its parents"},
      {ok1, "static/", "static", "is the static directory"},
      {wd_ + "/static", ok2, "./static", "is the static directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmp + " | " + c.pkg);
    Config config;
    config.offline_tmp = c.tmp;
    config.offline_pkg_path = c.pkg;
    auto r = CheckOfflineDirs(config, c.staticDir);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.refusal), std::string::npos) << r.error().Text();
    }
  }
}

TEST(MerxFileTest, EncodesWithoutBlanks) {
  // Encoding is compact JSON with no blanks.
  EXPECT_EQ(EncodeMerxFile({.is_install = true}), R"({"is_install":true})");
  EXPECT_EQ(EncodeMerxFile({.is_install = false}), R"({"is_install":false})");
  // A non-object document and a non-boolean is_install both fail to decode.
  EXPECT_FALSE(DecodeMerxFile("[true]"));
  EXPECT_FALSE(DecodeMerxFile("{\"is_install\":1}"));
}

}  // namespace
}  // namespace creator
