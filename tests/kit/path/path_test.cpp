/*
 * Tests kit::path's lexical helpers. Clean collapses repeated slashes, removes . and resolves ..
 * against earlier elements; Join, Dir and Base return cleaned results.
 */
#include "kit/path/path.h"

#include <gtest/gtest.h>

namespace kit::path {
namespace {

TEST(PathTest, CleanTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"a/b/", "a/b"},  {"a//b", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"}, {"../x", "../x"}, {"a/..", "."},   {"dir/a/..", "dir"},
      {"/", "/"},      {"./", "."},
  };
  // At the root, .. is dropped, as in /../x. A relative path keeps a leading .. that it cannot
  // resolve.
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathTest, JoinIsAStringJoinThenClean) {
  EXPECT_EQ(Join({"root", "/abs"}), "root/abs");
  // A leading slash on a later part does not restart at the root; the parts are concatenated.
  EXPECT_EQ(Join({"/root/x", "/abs/conf"}), "/root/x/abs/conf");
  EXPECT_EQ(Join({"a", "", "b/"}), "a/b");
  // Joining only empty parts yields an empty string, not ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Base("/a/b/c/"), "c");
}

}  // namespace
}  // namespace kit::path
