/*
 * Tests the kit::fsx file helpers in a scratch directory named after the process id. MakeDirs
 * creates nested directories, WriteFileAtomic replaces content and applies the new mode, and
 * ReadFile reports a missing file as an error.
 */
#include "kit/fsx/fsx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kit::fsx {
namespace {

TEST(FsxTest, AtomicWriteReplacesContentAndNarrowsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("fsx_test_" + std::to_string(::getpid()));
  // Clears anything left by an earlier run with the same pid, so creation starts from nothing.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(MakeDirs((dir / "a/b").string(), 0755).has_value());
  std::string file = (dir / "a/b/secret.json").string();
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600).has_value());
  EXPECT_EQ(*ReadFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Writing with 0600 over a 0644 file must leave the file at 0600 rather than keeping the old
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ReadFile((dir / "missing").string()).has_value());
  EXPECT_FALSE(MakeDirs("", 0755).has_value()) << "an empty directory setting is an error";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kit::fsx
