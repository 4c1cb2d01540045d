/*
 * Tests SharedDigests, which keeps the MD5 digest of each package file for every caller that asks.
 * A kept digest holds while the file's size, modification time and inode stay the same. It is read
 * again when any of them changes, and the content itself is not compared. Prefetch computes
 * digests ahead for a list of files unless its context is stopped, and Get and Prefetch called at
 * once from many threads agree with command::MD5.
 */
#include "internal/deliver/deploy/worker/shared_digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/command/local.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

// Rewrites the file in place and gives it back its modification time: only
// its content differs from what a kept digest was made of.
void RewriteKeepingStamp(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Opening with r+ overwrites from the start without truncating, so content no longer than the
  // old keeps the file's size.
  FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  // Puts back the old access and modification times. The change time still moves, yet the first
  // case expects the kept digest, so that time is not part of the check.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SharedDigestsTest, KeptWhileSizeTimeAndInodeStayAndReadAgainWhenOneChanges) {
  tests::testing::TempDir tmp;
  const std::string file = tmp.path() + "/a.tar.gz";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool readAgain;
  };
  const std::vector<Case> cases = {
      {"content alone, in place", [&] { RewriteKeepingStamp(file, "AAAAA"); }, false},
      {"another size", [&] { tmp.Write("a.tar.gz", "longer content"); }, true},
      {"same size, new time",
       [&] {
         RewriteKeepingStamp(file, "BBBBB");
         // UTIME_OMIT leaves the access time alone, so only the modification time moves.
         const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       true},
      {"replaced by another file of the same size and time",
       [&] {
         struct stat st {};
         ::stat(file.c_str(), &st);
         // CCCCC is as long as first, and the rename puts a new inode under the old name with the
         // same size and times.
         const std::string other = tmp.Write("other", "CCCCC");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, other.c_str(), times, 0);
         std::rename(other.c_str(), file.c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    // Each case starts from the same five-byte content and a fresh memo.
    tmp.Write("a.tar.gz", "first");
    SharedDigests memo;
    const std::string before = memo.Get(file).value_or("?");
    EXPECT_EQ(before, *command::MD5(file)) << c.name;
    c.change();
    const std::string now = *command::MD5(file);
    // The change must alter the digest; otherwise a kept result and a re-read one could not be
    // told apart.
    ASSERT_NE(now, before) << c.name;
    EXPECT_EQ(memo.Get(file).value_or("?"), c.readAgain ? now : before) << c.name;
  }

  SharedDigests memo;
  auto missing = memo.Get(tmp.path() + "/missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("missing.tar.gz"), std::string::npos);
}

TEST(SharedDigestsTest, PrefetchReadsAheadUnlessStopped) {
  tests::testing::TempDir tmp;
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i)
    files.push_back(tmp.Write("p" + std::to_string(i) + ".tar.gz", "package " + std::to_string(i)));
  const std::string missing = tmp.path() + "/missing.tar.gz";

  std::stop_source stopped;
  stopped.request_stop();
  SharedDigests idle;
  idle.Prefetch(kit::ctx::Background().WithStop(stopped.get_token()), files, 3);
  SharedDigests ahead;
  // The missing file sits among the others, which shows that a failed read does not stop the later
  // ones.
  ahead.Prefetch(kit::ctx::Background(), {files[0], missing, files[1], files[2], files[3], files[4], files[5]}, 3);

  std::vector<std::string> read;
  for (const std::string& f : files) {
    read.push_back(*command::MD5(f));
    // The rewrite keeps size and times, so only a digest kept before it still holds the old value.
    // The test relies on Prefetch having read each file by the time it returns.
    RewriteKeepingStamp(f, "PACKAGE");
  }
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ahead.Get(files[i]).value_or("?"), read[i]) << "read by the prefetch: " << files[i];
    // The stopped memo kept nothing, so its first Get reads the rewritten content.
    EXPECT_EQ(idle.Get(files[i]).value_or("?"), *command::MD5(files[i])) << "a stopped prefetch reads nothing";
  }
  EXPECT_FALSE(ahead.Get(missing)) << "a failed read is met again";
}

TEST(SharedDigestsTest, HostsAskingAtOnceGetTheSameDigests) {
  tests::testing::TempDir tmp;
  std::vector<std::string> files, want;
  for (int i = 0; i < 8; ++i) {
    files.push_back(
        tmp.Write("p" + std::to_string(i) + ".tar.gz", std::string(200000 + i, static_cast<char>('a' + i))));
    want.push_back(*command::MD5(files.back()));
  }
  SharedDigests memo;
  std::vector<std::vector<std::string>> got(6);
  std::vector<std::thread> hosts;
  // One thread prefetches while six others each Get every file in order, racing with it and with
  // each other.
  hosts.emplace_back([&] { memo.Prefetch(kit::ctx::Background(), files, 4); });
  for (size_t h = 0; h < got.size(); ++h) {
    hosts.emplace_back([&, h] {
      for (const std::string& f : files) got[h].push_back(memo.Get(f).value_or("failed"));
    });
  }
  for (auto& t : hosts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
