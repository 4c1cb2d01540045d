#include "internal/deliver/deploy/worker/shared_digests.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/command/local.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

TEST(SharedDigestsTest, ReadOnceWhileInUseAndAgainAfterwards) {
  tests::testing::TempDir tmp;
  const std::string file = tmp.Write("a.tar.gz", "first");
  const std::string first = *command::MD5(file);
  SharedDigests memo;
  {
    SharedDigests::Use phase(memo);
    EXPECT_EQ(memo.Get(file).value_or("?"), first);
    tmp.Write("a.tar.gz", "second");
    {
      SharedDigests::Use other_host(memo);
      EXPECT_EQ(memo.Get(file).value_or("?"), first) << "read once for every delivery at the same time";
    }
    EXPECT_EQ(memo.Get(file).value_or("?"), first) << "a delivery still uses it";
  }
  SharedDigests::Use next_phase(memo);
  EXPECT_EQ(memo.Get(file).value_or("?"), *command::MD5(file)) << "a later delivery reads the file again";

  auto missing = memo.Get(tmp.path() + "/missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("missing.tar.gz"), std::string::npos);
}

TEST(SharedDigestsTest, HostsAskingAtOnceGetTheSameDigests) {
  tests::testing::TempDir tmp;
  std::vector<std::string> files, want;
  for (int i = 0; i < 8; ++i) {
    files.push_back(tmp.Write("p" + std::to_string(i) + ".tar.gz", std::string(200000 + i, static_cast<char>('a' + i))));
    want.push_back(*command::MD5(files.back()));
  }
  SharedDigests memo;
  std::vector<std::vector<std::string>> got(6);
  std::vector<std::thread> hosts;
  for (size_t h = 0; h < got.size(); ++h) {
    hosts.emplace_back([&, h] {
      SharedDigests::Use use(memo);
      for (const std::string& f : files) got[h].push_back(memo.Get(f).value_or("failed"));
    });
  }
  for (auto& t : hosts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
