#include "kit/fsx/fsx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kit/fsx/unique_fd.h"
#include "tests/testing/temp_dir.h"

namespace kit::fsx {
namespace {

TEST(FsxTest, WriteAllThenReadAllRoundTripsMoreThanOneBuffer) {
  tests::testing::TempDir dir;
  const std::string file = dir.File("data");
  std::string data(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), data, file));
    ASSERT_EQ(fd.Close(), 0);
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto back = ReadAll(fd.get(), file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, data);
  auto whole = ReadFile(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, data);
}

TEST(FsxTest, ErrorsNameThePathAndTheCause) {
  tests::testing::TempDir dir;
  const std::string file = dir.Write("ro", "x");
  UniqueFd ro(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro.valid());
  auto written = WriteAll(ro.get(), "data", file);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "write " + file + ": Bad file descriptor");

  UniqueFd wo(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  char buf[4];
  auto read = Read(wo.get(), buf, sizeof buf, file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read " + file + ": Bad file descriptor");
  auto all = ReadAll(wo.get(), "the pipe");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "read the pipe: Bad file descriptor");

  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("missing") + ": No such file or directory");
}

TEST(FsxTest, ReadReportsTheEndAsZero) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  ASSERT_TRUE(WriteAll(out.get(), "abc", "pipe"));
  out.Reset();
  char buf[16];
  auto n = Read(in.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = Read(in.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(FsxTest, WriteFileAtomicReplacesWithTheGivenModeAndLeavesNoTemporary) {
  tests::testing::TempDir dir;
  const std::string file = dir.Write("conf", "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600));
  EXPECT_EQ(*ReadFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto failed = WriteFileAtomic(dir.File("no/such/dir/conf"), "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("create " + dir.File("no/such/dir/conf.tmp.")));
}

TEST(FsxTest, AtomicWriteReplacesContentAndNarrowsMode) {
  tests::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  ASSERT_TRUE(MakeDirs((dir / "a/b").string(), 0755).has_value());
  std::string file = (dir / "a/b/secret.json").string();
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600).has_value());
  EXPECT_EQ(*ReadFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ReadFile((dir / "missing").string()).has_value());
  EXPECT_FALSE(MakeDirs("", 0755).has_value()) << "an empty directory setting is an error";
}

}  // namespace
}  // namespace kit::fsx
