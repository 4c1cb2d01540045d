/*
 * Tests PackDir, which writes a directory tree into a new .tar.gz file. Entries are sorted by the
 * bytes of their names, with each directory listed before its contents. They keep file modes, long
 * names, large contents and empty directories. An existing output file, or a symbolic link
 * anywhere in the tree, makes the call fail without leaving a new archive behind.
 */
#include "internal/pkgbuilder/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/fsx/fsx.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/temp_dir.h"

namespace internal::pkgbuilder {
namespace {

TEST(PackDirTest, WritesEveryEntryInByteOrderWithModesAndLongNames) {
  tests::testing::TempDir dir;
  // 150 characters is more than the 100-byte name field of a plain tar header, so the archive has
  // to carry long names.
  const std::string longName(150, 'n');
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Non-repeating content over 3 MiB checks that a large file comes back byte for byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  dir.Write("top/B", "upper");
  dir.Write("top/a/" + longName, "long");
  dir.Write("top/a/big.bin", big);
  std::filesystem::create_directories(dir.File("top/empty"));
  ::chmod(dir.File("top/B").c_str(), 0750);

  ASSERT_TRUE(PackDir(dir.File("top"), dir.File("out.tar.gz")));
  bool ok = false;
  auto entries = tests::testing::ReadTarGz(dir.File("out.tar.gz"), &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // "top/B" comes before "top/a/" because upper-case letters have lower byte values than
  // lower-case ones.
  EXPECT_EQ(names,
            (std::vector<std::string>{"top/", "top/B", "top/a/", "top/a/big.bin", "top/a/" + longName, "top/empty/"}));
  EXPECT_EQ(entries[1].perm, 0750);
  EXPECT_EQ(entries[3].content, big);
  EXPECT_EQ(entries[4].content, "long");
  EXPECT_TRUE(entries[5].is_dir);
}

TEST(PackDirTest, AnExistingArchiveIsLeftAloneAndAFailureLeavesNoArchive) {
  tests::testing::TempDir dir;
  dir.Write("top/f", "x");
  dir.Write("out.tar.gz", "earlier");
  EXPECT_FALSE(PackDir(dir.File("top"), dir.File("out.tar.gz")));
  // The refused call leaves the earlier file's content as it was.
  EXPECT_EQ(*kit::fsx::ReadFile(dir.File("out.tar.gz")), "earlier");

  std::filesystem::create_symlink("f", dir.File("top/link"));
  auto linked = PackDir(dir.File("top"), dir.File("new.tar.gz"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("top/link is a symbolic link"), std::string::npos) << linked.error().Text();
  // The link makes the call fail, and no partial archive remains at the new path.
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.tar.gz")));
}

}  // namespace
}  // namespace internal::pkgbuilder
