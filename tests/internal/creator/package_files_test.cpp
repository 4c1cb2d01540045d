/*
 * Tests for the package-placement helpers, run against gzip tar archives that WriteArchive builds
 * with libarchive inside a per-test temporary directory. handleDownloadPkg is expected to move a
 * downloaded archive into the static directory under the package's group and name, and to take its
 * main/package.conf.yaml description out next to it. It must refuse descriptions that are not
 * regular files and names that are not one plain path segment. WriteDepsFiles is expected to write
 * one line per package into its group's deps.yaml with mode 0644.
 */
#include "internal/creator/package_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "kit/fsx/fsx.h"
#include "tests/internal/creator/creator_testing.h"

namespace internal::creator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One tar member to write: a regular file, a directory or a symbolic link. With hardlink set, it
// is a regular-file header linking to the member named in data and carrying no content.
struct Member {
  std::string path;
  unsigned int type = AE_IFREG;  // AE_IFREG, AE_IFDIR or AE_IFLNK
  std::string data = {};         // file content, or the link target
  bool hardlink = false;
};

// Writes a gzip-compressed tar of `members` at `path`.
void WriteArchive(const std::string& path, const std::vector<Member>& members) {
  // The unique_ptr frees the writer on every exit, including the early return that an ASSERT_*
  // makes inside this void helper.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), m.path.c_str());
    archive_entry_set_perm(e.get(), 0644);
    // A hard link entry has no data of its own, so its size stays 0 and the data write after the
    // header skips it.
    if (m.hardlink) {
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_hardlink(e.get(), m.data.c_str());
      archive_entry_set_size(e.get(), 0);
    } else {
      archive_entry_set_filetype(e.get(), m.type);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e.get(), m.data.c_str());
      // Directories and symlinks get size 0. A regular file's declared size must equal the bytes
      // written after its header, or the archive is malformed.
      archive_entry_set_size(e.get(), m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
    }
    ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
    if (m.type == AE_IFREG && !m.hardlink) archive_write_data(a.get(), m.data.data(), m.data.size());
  }
  archive_write_close(a.get());
}

// Each test gets download/pkg in a fresh temporary directory. Archive() is the downloaded file
// there, and Pkg() describes it as version 1.0.0 in group logic unless the caller overrides name
// or group.
class HandleDownloadPkgTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Download() + "/pkg"); }
  std::string Download() const { return dir_.path + "/download"; }
  std::string Static() const { return dir_.path + "/static"; }
  std::string Archive() const { return Download() + "/pkg/pkg.tar.gz"; }
  ComponentPackage Pkg(std::string name = "pkg", std::string group = "logic") const {
    return {name, "1.0.0", "", Archive(), group, ""};
  }

  TempDir dir_;
  slog::LoggerPtr logger_ = slog::NewNop();
};

TEST_F(HandleDownloadPkgTest, PlacesTheArchiveAndItsDescriptionUnderGroupAndName) {
  WriteArchive(Archive(), {{"pkg/", AE_IFDIR},
                           {"pkg/main/", AE_IFDIR},
                           {"pkg/main/package.conf.yaml", AE_IFREG, "install_path: /x\n"},
                           {"pkg/payload.bin", AE_IFREG, "payload"}});
  // An older placement is replaced.
  fs::create_directories(Static() + "/logic/pkg/package.conf.yaml");
  auto placed = handleDownloadPkg(logger_, Archive(), Pkg(), Static());
  ASSERT_TRUE(placed) << placed.error().Text();
  // The archive keeps its own file name and lands at static/<group>/<name>, here
  // static/logic/pkg/pkg.tar.gz.
  EXPECT_EQ(*placed, Static() + "/logic/pkg/pkg.tar.gz");
  EXPECT_TRUE(fs::is_regular_file(*placed));
  EXPECT_EQ(kit::fsx::ReadFile(Static() + "/logic/pkg/package.conf.yaml").value_or(""), "install_path: /x\n");
  // The download is moved, not copied: nothing is left at the source path.
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_FALSE(fs::exists(Download() + "/pkg/payload.bin"));  // only the one member is taken out
  struct stat st {};
  ASSERT_EQ(::stat((Static() + "/logic/pkg").c_str(), &st), 0);
  // The package directory that the call creates gets mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The only description here sits under another top directory. The call fails with an error
// mentioning the rename, and the archive stays where it was downloaded.
TEST_F(HandleDownloadPkgTest, AnArchiveWithoutTheDescriptionFailsAndStaysInTheDownloadDirectory) {
  WriteArchive(Archive(), {{"other/main/package.conf.yaml", AE_IFREG, "x"}, {"pkg/payload.bin", AE_IFREG, "p"}});
  auto placed = handleDownloadPkg(logger_, Archive(), Pkg(), Static());
  ASSERT_FALSE(placed);
  EXPECT_NE(placed.error().Text().find("rename"), std::string::npos) << placed.error().Text();
  EXPECT_TRUE(fs::exists(Archive()));
  EXPECT_FALSE(fs::exists(Static() + "/logic/pkg/pkg.tar.gz"));
}

TEST_F(HandleDownloadPkgTest, ADescriptionThatIsNotARegularFileIsRefused) {
  // Three kinds of description that are not regular files: a symlink, a hard link to another
  // member, and a directory. None may be placed, and no symlink may be left behind in the download
  // directory.
  const std::vector<std::vector<Member>> archives = {
      {{"pkg/main/package.conf.yaml", AE_IFLNK, "/etc/passwd"}},
      {{"pkg/a", AE_IFREG, "x"}, {"pkg/main/package.conf.yaml", AE_IFREG, "pkg/a", true}},
      {{"pkg/main/package.conf.yaml/", AE_IFDIR}},
  };
  for (const auto& members : archives) {
    WriteArchive(Archive(), members);
    auto placed = handleDownloadPkg(logger_, Archive(), Pkg(), Static());
    ASSERT_FALSE(placed) << members.front().path;
    EXPECT_FALSE(fs::exists(Static() + "/logic/pkg/package.conf.yaml"));
    EXPECT_FALSE(fs::is_symlink(Download() + "/pkg/pkg/main/package.conf.yaml"));
  }
}

TEST_F(HandleDownloadPkgTest, NamesThatLeaveTheStaticDirectoryAreRefused) {
  WriteArchive(Archive(), {{"pkg/main/package.conf.yaml", AE_IFREG, "x"}});
  // A dot-dot, a slash or an empty string, in either the name or the group, makes each call fail.
  for (const ComponentPackage& pkg : {Pkg("../x"), Pkg("pkg", ".."), Pkg("pkg", "a/b"), Pkg("")}) {
    EXPECT_FALSE(handleDownloadPkg(logger_, Archive(), pkg, Static())) << pkg.Name << " " << pkg.GroupName;
  }
  EXPECT_FALSE(fs::exists(dir_.path + "/x"));
}

TEST(DepsFilesTest, OneLinePerPackageInItsGroupsFile) {
  TempDir dir;
  fs::create_directories(dir.path + "/logic");
  // Keyed by package name. The test accepts a and b in either order in the file.
  std::map<std::string, ComponentPackage> pkgs = {
      {"a", {"a", "1.0.0", "", "", "logic", ""}},
      {"b", {"b", "2.1.0", "", "", "logic", ""}},
  };
  ASSERT_TRUE(WriteDepsFiles(dir.path, pkgs));
  auto text = kit::fsx::ReadFile(dir.path + "/logic/deps.yaml");
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == "- {name: a, version: 1.0.0}\n- {name: b, version: 2.1.0}\n" ||
              *text == "- {name: b, version: 2.1.0}\n- {name: a, version: 1.0.0}\n")
      << *text;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/logic/deps.yaml").c_str(), &st), 0);
  // Masking with 07777 also checks that no setuid, setgid or sticky bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace internal::creator
