/*
 * Tests the fsx tree helpers against real files in a temporary directory: ListDir's ordering and
 * error text, CopyTree's modes and filling of an existing target, how CopyTree treats symlinks,
 * and Move within one file system and across to /dev/shm. Results are compared through
 * TreeSnapshot, whose entries read as a mode and content (for example "0644 m") or as "link
 * <target>".
 */
#include "kit/fsx/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/tree_snapshot.h"

namespace kit::fsx {
namespace {

namespace fs = std::filesystem;
using tests::testing::TempDir;
using tests::testing::TreeSnapshot;

// Asserts inside a void helper, so a failed chmod ends only this helper and the test goes on to
// its next step.
void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// The expected list is sorted by raw bytes: "." comes before "B", which comes before "a" and "b",
// and "a.d" is listed once though it is only created as the parent of x.
TEST(ListDirTest, NamesInByteOrderWithDotFilesAndErrorsNamingTheDirectory) {
  TempDir dir;
  for (const char* name : {"b", "a", ".hidden", "B", "a.d/x"}) dir.Write(name, "");
  auto names = ListDir(dir.path());
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "a.d", "b"}));

  auto missing = ListDir(dir.File("none"));
  ASSERT_FALSE(missing);
  // Errors start with the failed call and the directory's path, then the system's message.
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("none") + ": No such file or directory");
  auto file = ListDir(dir.File("a"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "open " + dir.File("a") + ": Not a directory");
}

TEST(CopyTreeTest, CopiesModesAndFillsWhatIsThere) {
  TempDir dir;
  const std::string src = dir.File("src");
  dir.Write("src/run.sh", "#!/bin/sh");
  dir.Write("src/secret", "s");
  dir.Write("src/sub/deeper/f", "f");
  dir.Write("src/readonly/f", "r");
  // The modes differ on purpose (with the set-user-id bit, owner-only, group-readable, no write
  // bit) so that a copy which dropped or widened any of them would break the snapshot match.
  Chmod(src + "/run.sh", 04755);
  Chmod(src + "/secret", 0600);
  Chmod(src + "/sub", 0750);
  Chmod(src + "/readonly", 0555);  // filled before it loses its write bit

  // A fresh target takes the tree as it is.
  ASSERT_TRUE(CopyTree(src, dir.File("fresh")));
  EXPECT_EQ(TreeSnapshot(dir.File("fresh")), TreeSnapshot(src));

  // A target that is there is filled: its files are replaced, its own
  // entries stay, and its own mode is kept.
  const std::string dst = dir.File("dst");
  // The target's secret starts with other content and a wider mode; after the copy both must match
  // the source.
  dir.Write("dst/secret", "old content, wider mode");
  dir.Write("dst/mine", "m");
  Chmod(dst, 0700);
  Chmod(dst + "/secret", 0666);
  ASSERT_TRUE(CopyTree(src, dst));
  auto want = TreeSnapshot(src);
  // The target's own file stays, with the content and mode it was written with.
  want["mine"] = "0644 m";
  EXPECT_EQ(TreeSnapshot(dst), want);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // Only the top directory's own mode is checked, since the snapshot covers its entries but not
  // the root itself.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto names = ListDir(dst);
  ASSERT_TRUE(names);
  // After files are replaced, no name containing ".tmp." may remain in the target.
  for (const auto& name : *names) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;

  // A single file replaces a file or a link of its name.
  ASSERT_EQ(::symlink("elsewhere", dir.File("link").c_str()), 0);
  // The link must be replaced by a regular file rather than written through to its "elsewhere"
  // target.
  ASSERT_TRUE(CopyTree(src + "/secret", dir.File("link")));
  EXPECT_EQ(TreeSnapshot(dir.path()).at("link"), "0600 s");
  // A directory without its write bit lets no entry in it be removed, so each copy of readonly
  // gets the bit back before the test ends.
  Chmod(src + "/readonly", 0755);
  Chmod(dir.File("fresh/readonly"), 0755);
  Chmod(dst + "/readonly", 0755);
}

TEST(CopyTreeTest, LinksFollowedAtTheTopRefusedBelowOrKeptAsLinks) {
  TempDir dir;
  const std::string src = dir.File("src");
  dir.Write("src/f", "f");
  ASSERT_EQ(::symlink("f", (src + "/inner").c_str()), 0);
  ASSERT_EQ(::symlink("src/f", dir.File("top").c_str()), 0);

  auto refused = CopyTree(src, dir.File("a"));
  ASSERT_FALSE(refused);
  // By default a link below the top gives an error naming its path.
  EXPECT_EQ(refused.error().Text(), src + "/inner: not a directory or regular file");
  // A refuse callback builds the error itself; its bool is true here because inner is a link.
  const CopyOptions named{.keepLinks = false, .refuse = [](const std::string& path, bool link) {
                            return kit::gerr::Error(path + (link ? " is a link" : " is other"));
                          }};
  auto own = CopyTree(src, dir.File("b"), named);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), src + "/inner is a link");

  // Without keepLinks the named source is followed.
  auto followed = CopyTree(dir.File("top"), dir.File("followed"));
  ASSERT_TRUE(followed) << followed.error().Text();
  // Top is a link to src/f, and the copy is a regular file with f's mode and content.
  EXPECT_EQ(TreeSnapshot(dir.path()).at("followed"), "0644 f");

  // With it, links are copied as links at every level, replacing a file.
  dir.Write("kept/inner", "a file where the link goes");
  ASSERT_TRUE(CopyTree(src, dir.File("kept"), {.keepLinks = true, .refuse = nullptr}));
  EXPECT_EQ(TreeSnapshot(dir.File("kept")), TreeSnapshot(src));
  ASSERT_TRUE(CopyTree(dir.File("top"), dir.File("toplink"), {.keepLinks = true, .refuse = nullptr}));
  EXPECT_EQ(TreeSnapshot(dir.path()).at("toplink"), "link src/f");
}

TEST(MoveTest, MovesWithinAndAcrossFileSystemsWhole) {
  TempDir here;
  struct stat hereSt {};
  struct stat shmSt {};
  ASSERT_EQ(::stat(here.path().c_str(), &hereSt), 0);
  // The move across file systems needs /dev/shm to exist, be writable and sit on another device
  // than the temp dir; under CI its absence fails the test instead of skipping it.
  if (::stat("/dev/shm", &shmSt) != 0 || ::access("/dev/shm", W_OK) != 0 || shmSt.st_dev == hereSt.st_dev) {
    if (std::getenv("CI")) FAIL() << "/dev/shm is needed as a second file system";
    GTEST_SKIP() << "NO SECOND FILE SYSTEM: /dev/shm is not writable here or shares the temp dir's; "
                    "cross-file-system move not tested";
  }
  char tmpl[] = "/dev/shm/fsx_move.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string there = tmpl;
  // 3 << 20 is 3 MiB of 'z', so a copy across file systems must read and write in more than one
  // piece.
  const std::string content(3 << 20, 'z');  // more than one buffer

  // A file replaces the one in place.
  ASSERT_TRUE(WriteFileAtomic(there + "/a.tar.gz", content, 0640));
  ASSERT_TRUE(WriteFileAtomic(here.File("a.tar.gz"), "old", 0644));
  auto moved = Move(there + "/a.tar.gz", here.File("a.tar.gz"));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(TreeSnapshot(here.path()), (std::map<std::string, std::string>{{"a.tar.gz", "0640 " + content}}));
  EXPECT_FALSE(fs::exists(there + "/a.tar.gz"));

  // A directory arrives whole, with its modes.
  ASSERT_TRUE(MakeDirs(there + "/tree/sub", 0750));
  ASSERT_TRUE(WriteFileAtomic(there + "/tree/sub/x", "x", 0600));
  const auto tree = TreeSnapshot(there + "/tree");
  ASSERT_TRUE(Move(there + "/tree", here.File("tree")));
  EXPECT_EQ(TreeSnapshot(here.File("tree")), tree);
  EXPECT_FALSE(fs::exists(there + "/tree"));
  // Exactly four snapshot entries prove the move left no partial or temporary files behind.
  EXPECT_EQ(TreeSnapshot(here.path()).size(), 4u);  // a.tar.gz, tree, tree/sub, tree/sub/x: no leftovers

  // A missing source fails and leaves the target alone.
  auto missing = Move(there + "/none", here.File("a.tar.gz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + there + "/none: No such file or directory");
  // The target keeps the 3 MiB content moved in earlier.
  EXPECT_EQ(ReadFile(here.File("a.tar.gz")).value_or(""), content);
  EXPECT_TRUE(RemoveAll(there));
  // Removing a path that is already gone counts as success.
  EXPECT_TRUE(RemoveAll(there));  // nothing there is no error
}

}  // namespace
}  // namespace kit::fsx
