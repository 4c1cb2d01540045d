#include "creator/offline_intake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/gerr/api_status.h"
#include "slog/context/context.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/temp_dir.h"

namespace creator {
namespace {

namespace fs = std::filesystem;
using tests::testing::TarEntry;

class RecordingLogger : public slog::Logger {
 public:
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  kit::gerr::Result<void> Flush() override { return {}; }
  std::shared_ptr<slog::Logger> WithField(std::string, nlohmann::ordered_json) const override { return nullptr; }
  bool Enabled(slog::Level) const override { return true; }

 protected:
  void Write(slog::Level level, const std::source_location&, std::string_view message) override {
    if (level == slog::Level::kError) errors.emplace_back(message);
    if (level == slog::Level::kWarn) warnings.emplace_back(message);
  }
};

// The error's HTTP status: 0 for a plain error.
int StatusOf(const kit::gerr::Error& e) { return e.AsApiStatus() ? e.AsApiStatus()->Status() : 0; }

// A package "<top>/" with a marker and a small tree of the format.
std::vector<TarEntry> Package(const std::string& top, const std::string& marker) {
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

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    startDir_ = here;
    wd_ = dir_.File("wd");
    fs::create_directories(wd_ + "/static");
    fs::create_directories(dir_.File("pkg"));
    ASSERT_EQ(::chdir(wd_.c_str()), 0);
    config_.offline_pkg_path = dir_.File("pkg");
    config_.offline_tmp = dir_.File("tmp");
    ctx_ = slog::context::WithLogger(kit::ctx::Context(), logger_);
  }
  void TearDown() override { ASSERT_EQ(::chdir(startDir_.c_str()), 0); }

  OfflineIntakeHooks Hooks() {
    return {
        .runIsInstall = [this] { return runIsInstall_; },
        .clearStaticDir =
            [this]() -> kit::gerr::Result<void> {
          ++cleared_;
          fs::remove_all(wd_ + "/static/logic");
          return {};
        },
        .deployReady = [this](const kit::ctx::Context&) -> kit::gerr::Result<void> {
          ++readied_;
          return readyResult_;
        },
    };
  }

  // The archive as the one file of offline_pkg_path.
  std::string Place(const std::vector<TarEntry>& entries, const std::string& name = "p.tar.gz") {
    std::string path = config_.offline_pkg_path + "/" + name;
    tests::testing::WriteTarGz(path, entries);
    return path;
  }

  kit::gerr::Result<::message::ExtractOfflinePkgResponse> Extract() {
    OfflineIntake intake(config_, "static", Hooks());
    return intake.ExtractOfflinePkg(ctx_, ::message::ExtractOfflinePkgRequest());
  }

  std::string Read(const std::string& relative) {
    auto text = kit::fsx::ReadFile(wd_ + "/" + relative);
    return text ? *text : "<missing>";
  }

  tests::testing::TempDir dir_;
  std::string startDir_;
  std::string wd_;
  Config config_;
  bool runIsInstall_ = true;
  int cleared_ = 0;
  int readied_ = 0;
  kit::gerr::Result<void> readyResult_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  kit::ctx::Context ctx_;
};

TEST_F(IntakeTest, InstallationPackageLandsInTheWorkingDirectoryAndTheAreasGo) {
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
  EXPECT_EQ(fs::status(wd_ + "/scripts/merx-worker.py").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(config_.offline_tmp));
  EXPECT_FALSE(fs::exists(config_.offline_pkg_path));
  EXPECT_EQ(cleared_, 1);
  EXPECT_EQ(readied_, 1);
  // The package directory is gone, so a second extraction fails at its listing.
  auto again = Extract();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("读取离线包路径(" + config_.offline_pkg_path + ")失败, 错误详情="),
            std::string::npos)
      << again.error().Text();
}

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
      {true, R"({"is_install":false})", "上传包类型与部署类型不符，不能传安装包", 400},
      {true, R"({})", "上传包类型与部署类型不符，不能传安装包", 400},
      {false, R"({"is_install":true})", "上传包类型与部署类型不符，不能传升级包", 400},
      {false, R"({"is_install":"true"})", "is_install is not a boolean", 0},
      {false, R"(not json)", "not valid JSON", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    fs::create_directories(config_.offline_pkg_path);
    fs::create_directories(wd_ + "/static/logic");
    kit::fsx::WriteFileAtomic(wd_ + "/static/logic/old", "old", 0644);
    runIsInstall_ = c.runIsInstall;
    cleared_ = 0;
    Place(Package("top", c.marker));
    auto reply = Extract();
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      fs::remove(wd_ + "/merx_file");
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().Text().find(c.refusal), std::string::npos) << reply.error().Text();
    EXPECT_EQ(StatusOf(reply.error()), c.status);
    EXPECT_EQ(cleared_, 0);
    EXPECT_EQ(Read("static/logic/old"), "old");
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    ASSERT_FALSE(logger_->errors.empty());
    EXPECT_TRUE(logger_->errors.back().starts_with("校验离线包失败，err=")) << logger_->errors.back();
    // The archive stays for another try.
    EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz"));
    fs::remove_all(config_.offline_pkg_path);
  }
}

TEST_F(IntakeTest, TopDirectoryRules) {
  const std::string tooMany = config_.offline_pkg_path + "路径下只能有一个文件";
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string refusal;
    std::string marker_from;  // the top directory taken when accepted
  } cases[] = {
      {"one dir and a stray file",
       [] {
         auto e = Package("b", R"({"is_install":true})");
         e.insert(e.begin(), {"a-stray.txt", TarEntry::kFile, "x"});
         return e;
       }(),
       "", "b"},
      {"two dirs: the first in name order",
       [] {
         auto e = Package("b", R"({"is_install":false})");
         auto a = Package("a", R"({"is_install":true})");
         e.insert(e.end(), a.begin(), a.end());
         return e;
       }(),
       "", "a"},
      {"three entries",
       [] {
         auto e = Package("b", R"({"is_install":true})");
         e.push_back({"c/", TarEntry::kDir});
         e.push_back({"d.txt", TarEntry::kFile, "x"});
         return e;
       }(),
       tooMany, ""},
      {"no directory", {{"only.txt", TarEntry::kFile, "x"}}, "解压路径下找不到目录", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config_.offline_pkg_path);
    Place(c.entries);
    auto reply = Extract();
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(Read("merx_file"), R"({"is_install":true})");
      fs::remove(wd_ + "/merx_file");
      cleared_ = 0;
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().Text().find(c.refusal), std::string::npos) << reply.error().Text();
    EXPECT_EQ(StatusOf(reply.error()), 400);
    EXPECT_EQ(cleared_, 0);
    fs::remove_all(config_.offline_pkg_path);
  }
}

TEST_F(IntakeTest, PackagePathMustHoldExactlyOneFile) {
  auto none = Extract();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find(config_.offline_pkg_path + "路径下找不到压缩包"), std::string::npos);
  EXPECT_EQ(StatusOf(none.error()), 400);

  Place(Package("top", R"({"is_install":true})"), "a.tar.gz");
  Place(Package("top", R"({"is_install":true})"), "b.tar.gz");
  auto two = Extract();
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().Text().find(config_.offline_pkg_path + "路径下只能有一个文件"), std::string::npos);
  EXPECT_EQ(logger_->errors.back(), "number of files in pkg path has more than 1 file");
  EXPECT_FALSE(fs::exists(config_.offline_tmp)) << "refused before anything was unpacked";
}

TEST_F(IntakeTest, CopyMergesReplacesAndSkipsDotAndForeignEntries) {
  fs::create_directories(wd_ + "/conf");
  kit::fsx::WriteFileAtomic(wd_ + "/conf/conf.yaml", "mine\n", 0644);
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
  EXPECT_EQ(Read("conf/new_components.yaml"), "new: 1\n");
  EXPECT_FALSE(fs::exists(wd_ + "/.hidden"));
  EXPECT_FALSE(fs::exists(wd_ + "/bin"));
  EXPECT_FALSE(fs::exists(wd_ + "/notes.txt"));
  ASSERT_EQ(logger_->warnings.size(), 2u);
  EXPECT_NE(logger_->warnings[0].find("bin"), std::string::npos);
  EXPECT_NE(logger_->warnings[1].find("notes.txt"), std::string::npos);
}

TEST_F(IntakeTest, AMissingMarkerIsPlainAndAFailedCopyNamesWhatWasCopied) {
  Place({{"top/", TarEntry::kDir}, {"top/merx_file", TarEntry::kFile, "{}"}, {"top/.x", TarEntry::kFile, "x"}});
  runIsInstall_ = false;
  // merx_file alone is an entry of the format: copied.
  ASSERT_TRUE(Extract());

  fs::create_directories(config_.offline_pkg_path);
  Place({{"top/", TarEntry::kDir}, {"top/.x", TarEntry::kFile, "x"}, {"top/junk", TarEntry::kFile, "x"}});
  fs::remove(wd_ + "/merx_file");
  auto empty = Extract();
  ASSERT_FALSE(empty);
  // The marker is missing: the read error is plain.
  EXPECT_EQ(StatusOf(empty.error()), 0);

  // A directory of the package meets a file of the working directory.
  fs::remove_all(config_.offline_pkg_path);
  fs::create_directories(config_.offline_pkg_path);
  kit::fsx::WriteFileAtomic(wd_ + "/scripts", "a file", 0644);
  runIsInstall_ = true;
  readied_ = 0;
  Place(Package("top", R"({"is_install":true})"));
  auto failed = Extract();
  ASSERT_FALSE(failed);
  EXPECT_EQ(StatusOf(failed.error()), 500);
  EXPECT_NE(failed.error().Text().find("拷贝解压后文件失败，out=copied before the failure: conf data merx_file, err="),
            std::string::npos)
      << failed.error().Text();
  EXPECT_TRUE(fs::exists(config_.offline_pkg_path + "/p.tar.gz")) << "the archive stays for another try";
  EXPECT_EQ(readied_, 0);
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
    EXPECT_EQ(cleared_, 0);
    EXPECT_FALSE(fs::exists(wd_ + "/merx_file"));
    EXPECT_FALSE(fs::exists(dir_.File("escaped")));
    EXPECT_FALSE(fs::exists("/tmp/merix-intake-absolute"));
    fs::remove_all(config_.offline_pkg_path);
  }
}

TEST_F(IntakeTest, UploadTakesTheFileAndReturnsTheReadinessFailure) {
  OfflineIntake intake(config_, "static", Hooks());
  auto missing = intake.UploadOfflinePkg(ctx_, {"pkg.tar.gz", "application/gzip", dir_.File("nope")});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("打开文件失败，err="), std::string::npos);
  EXPECT_EQ(StatusOf(missing.error()), 500);
  EXPECT_TRUE(logger_->errors.back().starts_with("open pkg error, err="));

  const std::string upload = dir_.File("upload.tar.gz");
  tests::testing::WriteTarGz(upload, Package("top", R"({"is_install":true})"));
  readyResult_ = kit::gerr::Fail("not ready");
  auto r = intake.UploadOfflinePkg(ctx_, {"pkg.tar.gz", "application/gzip", upload});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not ready");
  EXPECT_EQ(Read("merx_file"), R"({"is_install":true})") << "copied before readiness";
  EXPECT_TRUE(fs::exists(upload)) << "the upload belongs to the HTTP layer";
  EXPECT_FALSE(fs::exists(config_.offline_pkg_path));
}

TEST_F(IntakeTest, AnIntakeChecksItsDirectoriesBeforeRemovingAnything) {
  config_.offline_tmp = ".";
  Place(Package("top", R"({"is_install":true})"));
  auto reply = Extract();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Text().find("删除压缩包文件失败，err=invalid config: creator.offline_tmp"), std::string::npos)
      << reply.error().Text();
  EXPECT_TRUE(fs::exists(wd_ + "/static"));
}

TEST_F(IntakeTest, OfflineDirectoriesMustBeSafeToRemove) {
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
  EXPECT_EQ(EncodeMerxFile({.is_install = true}), R"({"is_install":true})");
  EXPECT_EQ(EncodeMerxFile({.is_install = false}), R"({"is_install":false})");
  EXPECT_FALSE(DecodeMerxFile("[true]"));
  EXPECT_FALSE(DecodeMerxFile("{\"is_install\":1}"));
}

}  // namespace
}  // namespace creator
