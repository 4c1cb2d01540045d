/*
 * Tests the local command helpers. ExecShell runs a line through bash, and Execute runs a program
 * looked up in PATH. Both return one output holding stdout and stderr in the order written, and an
 * error whose text gives the exit status, the signal or the start failure. PathExists, CreatePath
 * and MD5 are checked inside a temporary directory that LocalTest makes for each test.
 */
#include "internal/command/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/umask.h"

namespace internal::command {
namespace {

class LocalTest : public ::testing::Test {
 protected:
  tests::testing::TempDir tmp_;
  // dir_ must stay declared after tmp_: members are built in declaration order, so it reads the
  // path of an already built TempDir.
  const std::string dir_ = tmp_.path();
};

TEST(ExecuteTest, Table) {
  struct Case {
    std::string name, line, out, err;  // err: "" means success
  } cases[] = {
      {"success", "true", "", ""},
      {"both streams in order", "echo out; echo err >&2; echo out2; exit 3", "out\nerr\nout2\n", "exit status 3"},
      {"unknown command", "no-such-command-xyz", "/bin/bash: line 1: no-such-command-xyz: command not found\n",
       "exit status 127"},
      {"signal", "kill -TERM $$", "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExecShell(c.line);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when an error
      // is present to read.
      EXPECT_TRUE(r.ok()) << r.err->Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->Text(), c.err);
    }
  }
}

TEST(ExecuteTest, LargeOutputOnBothStreams) {
  // The command writes 5000000 bytes in all, far more than a pipe holds, so both streams must be
  // read while the child runs. The first 'b' at offset 3000000 shows stderr arrives after all of
  // stdout, as written.
  auto r = ExecShell("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.out.find('b'), 3000000u);
}

TEST(ExecuteTest, ProgramLookupAndStartFailures) {
  // The argument "a b" stays one argument, not split on its space; echo then joins the two
  // arguments with a single space.
  auto found = Execute("echo", {"a b", "c"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.out, "a b c\n");

  auto missing = Execute("no-such-program-xyz", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err->Text(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");

  // /etc/hostname exists but is not executable, so lookup succeeds and the failure comes at start,
  // reported as fork/exec.
  auto not_exec = Execute("/etc/hostname", {});
  ASSERT_FALSE(not_exec.ok());
  EXPECT_NE(not_exec.err->Text().find("fork/exec /etc/hostname"), std::string::npos);
}

TEST(ExecuteTest, StandardInputIsEmpty) {
  // cat ends at once with no output, which shows the child's standard input is empty rather than
  // shared with the test.
  auto r = ExecShell("cat");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST_F(LocalTest, PathExistsFollowsLinks) {
  std::string file = dir_ + "/f", good = dir_ + "/good", dangling = dir_ + "/dangling";
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(file, "x", 0644));
  ASSERT_EQ(::symlink(file.c_str(), good.c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/none").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_TRUE(PathExists(good));
  // PathExists follows the link, so a dangling link counts as missing even though the link itself
  // exists.
  EXPECT_FALSE(PathExists(dangling));
  EXPECT_FALSE(PathExists(dir_ + "/none"));
}

TEST_F(LocalTest, CreatePath) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(CreatePath(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // This expects 0755, so the process umask here must not clear any of those bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(CreatePath(deep)) << "an existing directory is no error";

  // 0755 less the file-creation mask, for every directory it makes.
  {
    // The 027 mask lasts only for this block, so the checks after it run under the usual mask.
    tests::testing::ScopedUmask mask(027);
    ASSERT_TRUE(CreatePath(dir_ + "/masked/inner"));
  }
  for (const char* made : {"/masked", "/masked/inner"}) {
    ASSERT_EQ(::stat((dir_ + made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << made;
  }

  std::string file = dir_ + "/file";
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(file, "x", 0644));
  // Neither a file at the path nor a file on the way to it is replaced; both are errors.
  EXPECT_FALSE(CreatePath(file));
  EXPECT_FALSE(CreatePath(file + "/below"));
}

TEST_F(LocalTest, MD5) {
  struct Case {
    std::string content, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"hello\n", "b1946ac92492d2347c6235b4d2611184"},
      {std::string(3 << 20, 'z'), ""},  // filled below from md5sum
  };
  for (auto& c : cases) {
    std::string file = dir_ + "/f";
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(file, c.content, 0644));
    // The 3 MiB case takes its expected digest from md5sum, keeping the first 32 hex characters of
    // its output.
    if (c.digest.empty()) c.digest = ExecShell("md5sum " + file + " | cut -d ' ' -f1").out.substr(0, 32);
    auto got = MD5(file);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.digest);
  }
  // A missing path and a directory both give an error rather than a digest; the remote MD5 in the
  // SSH tests instead returns an empty string for a missing file.
  EXPECT_FALSE(MD5(dir_ + "/none"));
  EXPECT_FALSE(MD5(dir_)) << "a directory cannot be read";
}

}  // namespace
}  // namespace internal::command
