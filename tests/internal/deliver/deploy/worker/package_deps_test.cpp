/*
 * Exercises the deps.yaml file of a package group. WriteDepsYaml and FormatDepsYaml put one flow
 * mapping per package, and ReadDepsYaml parses it back into a name-to-version map. The reader's
 * result has two layers: an error naming the group for text that is not such a list, and inside it
 * an empty optional when the group has no deps.yaml at all. The writer refuses any name or version
 * that would alter the YAML line, and then writes no file.
 */
#include "internal/deliver/deploy/worker/package_deps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

using tests::testing::TempDir;

TEST(DepsYamlTest, WritesOneLinePerPackageAndReadsItBack) {
  TempDir dir;
  std::string group = dir.path() + "/logic";
  dir.Write("logic/a/package.conf.yaml", "");
  std::vector<DepsEntry> entries = {
      {"a", "1.0.0"}, {"b", "2.1.0"}, {"python_linux", "1.10"}, {"c", ""}, {"d", "1.0.0-rc.1+build.5"}};
  // An empty version is written as a bare "version: " and reads back as the empty string.
  ASSERT_TRUE(WriteDepsYaml(group, entries).has_value());
  EXPECT_EQ(kit::fsx::ReadFile(group + "/deps.yaml").value_or(""),
            "- {name: a, version: 1.0.0}\n"
            "- {name: b, version: 2.1.0}\n"
            "- {name: python_linux, version: 1.10}\n"
            "- {name: c, version: }\n"
            "- {name: d, version: 1.0.0-rc.1+build.5}\n");
  struct stat st {};
  ASSERT_EQ(::stat((group + "/deps.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto read = ReadDepsYaml(group, "logic");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(
      **read,
      (DepsVersions{{"a", "1.0.0"}, {"b", "2.1.0"}, {"python_linux", "1.10"}, {"c", ""}, {"d", "1.0.0-rc.1+build.5"}}));
}

TEST(DepsYamlTest, ReaderAcceptsOtherSpellingsOfTheList) {
  TempDir dir;
  // Block style, a quoted version and a bare number all read as text. x is listed in two separate
  // entries, and the later 1.3 wins without error.
  dir.Write("g/deps.yaml", "- name: x\n  version: \"1.2\"\n- {name: y, version: 3}\n- {name: x, version: 1.3}\n");
  auto read = ReadDepsYaml(dir.path() + "/g", "g");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, (DepsVersions{{"x", "1.3"}, {"y", "3"}}));

  // An empty file exists, so it yields an empty map rather than no map.
  dir.Write("empty/deps.yaml", "");
  auto empty = ReadDepsYaml(dir.path() + "/empty", "empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(DepsYamlTest, AGroupWithoutTheFileHasNoPackages) {
  TempDir dir;
  dir.Write("runtime/jdk/package.conf.yaml", "service_list: []\n");
  // The package directory is present but deps.yaml is not, which gives success holding no value.
  auto read = ReadDepsYaml(dir.path() + "/runtime", "runtime");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

TEST(DepsYamlTest, MalformedFilesNameTheGroup) {
  // Each text fails in its own way: an unclosed mapping, a top-level mapping, a nested list, a
  // list as the name, and a bare scalar.
  const char* bad[] = {"- {name: a, version: 1\n", "name: a\n", "- [a, b]\n", "- {name: [a]}\n", "text\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    TempDir dir;
    dir.Write("logic/deps.yaml", text);
    auto read = ReadDepsYaml(dir.path() + "/logic", "logic");
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Text().starts_with("Unmarshal group:`logic` deps.yaml error:")) << read.error().Text();
  }
}

// yaml-cpp would take the first of two versions of one entry.
TEST(DepsYamlTest, AKeyTwiceInOneEntryIsRefusedNamingFileLineAndKey) {
  TempDir dir;
  const std::string file =
      dir.Write("logic/deps.yaml", "- {name: a, version: 1.0.0}\n- {name: b, version: 1.0.0, version: 2.0.0}\n");
  auto read = ReadDepsYaml(dir.path() + "/logic", "logic");
  ASSERT_FALSE(read.has_value());
  // The key path counts entries from zero, so the second entry is [1].
  EXPECT_EQ(read.error().Text(), "Unmarshal group:`logic` deps.yaml error:" + file +
                                     ": line 2: key \"[1].version\" given twice (first at line 2)");
}

TEST(DepsYamlTest, WriterRefusesTextsThatWouldChangeTheLine) {
  const DepsEntry bad[] = {
      {"a: b", "1"}, {"a,b", "1"}, {"a}", "1"}, {"#a", "1"},   {"*a", "1"},  {"&a", "1"},
      {"!a", "1"},   {"[a", "1"},  {"", "1"},   {"../x", "1"}, {"a b", "1"}, {"null", "1"},
      {"a", "1, x"}, {"a", "1}"},  {"a", "~"},  {"a", "1 #c"}, {"a", "'1'"}, {"a", "1\n- {name: x}"},
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry.Name + " / " + entry.Version);
    TempDir dir;
    // One bad entry spoils the whole list even after a good one, and a refused write leaves no
    // deps.yaml behind.
    EXPECT_FALSE(FormatDepsYaml({{"ok", "1"}, entry}).has_value());
    EXPECT_FALSE(WriteDepsYaml(dir.path(), {entry}).has_value());
    struct stat st {};
    EXPECT_NE(::stat((dir.path() + "/deps.yaml").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
