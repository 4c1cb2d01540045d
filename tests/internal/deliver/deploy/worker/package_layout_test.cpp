/*
 * Tests ParseClusterLayout and ReadClusterLayout, which map each host name to the list of packages
 * placed on it, and also the loading of the new-components config. Block, flow and JSON texts give
 * the same layout. Any value other than a missing one or a flat list of scalars fails the whole
 * text, and so does a host named twice. LayoutPackageNames flattens a layout into one list of
 * names.
 */
#include "internal/deliver/deploy/worker/package_layout.h"

#include <gtest/gtest.h>

#include "internal/deliver/deploy/worker/new_components.h"
#include "kit/config/config.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

TEST(ClusterLayoutTest, ReadsEverySpellingOfTheMapping) {
  const ClusterLayout want = {{"host1", {"mysql", "python_linux"}}, {"host2", {"mysql", "123"}}};
  const char* spellings[] = {
      "host1:\n  - mysql\n  - python_linux\nhost2:\n  - mysql\n  - 123\n",
      "host1: [mysql, python_linux]\nhost2: [mysql, 123]\n",
      R"({"host1":["mysql","python_linux"],"host2":["mysql","123"]})",
  };
  for (const char* text : spellings) {
    SCOPED_TRACE(text);
    auto layout = ParseClusterLayout(text);
    ASSERT_TRUE(layout.has_value()) << layout.error().Text();
    EXPECT_EQ(*layout, want);
  }
  // mysql sits on both hosts yet appears once, and the names come out in byte order, so the number
  // 123, read as text, sorts first.
  EXPECT_EQ(LayoutPackageNames(want), (std::vector<std::string>{"123", "mysql", "python_linux"}));
}

TEST(ClusterLayoutTest, AHostKeyWithoutValueHasNoPackagesAndAnEmptyFileIsEmpty) {
  auto layout = ParseClusterLayout("host1: [a]\nhost2:\n");
  ASSERT_TRUE(layout.has_value());
  // A key with no value is null and becomes an empty list, not an error.
  EXPECT_EQ(*layout, (ClusterLayout{{"host1", {"a"}}, {"host2", {}}}));
  EXPECT_TRUE(ParseClusterLayout("")->empty());
}

TEST(ClusterLayoutTest, ValuesThatAreNoListOfNamesFailTheFile) {
  const char* bad[] = {"host1: {a: b}\n",   "host1: mysql\n", "host1: [[a]]\n",
                       "host1: [{a: b}]\n", "- host1\n",      "host1: [a\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseClusterLayout(text).has_value());
  }
}

// Two lists for one host: yaml-cpp's walk gives both and the later one would
// replace the first without a word.
TEST(ClusterLayoutTest, AHostKeyGivenTwiceFailsTheFileNamingIt) {
  tests::testing::TempDir dir;
  const std::string file =
      dir.Write(ClusterLayoutFileName(3), "host1: [mysql]\nhost2: [mongodb]\nhost1: [logic-core]\n");
  auto layout = ReadClusterLayout(file);
  ASSERT_FALSE(layout.has_value());
  // The message gives the file path, the line of the repeated key and the line where that key
  // first appeared.
  EXPECT_EQ(layout.error().Text(), file + ": line 3: key \"host1\" given twice (first at line 1)");
  EXPECT_FALSE(ParseClusterLayout(R"({"host1":["a"],"host1":["b"]})").has_value());
}

TEST(ClusterLayoutTest, FileNamesAndReading) {
  // The layout file name puts the number into a fixed pattern, and reading a name that was never
  // written fails.
  EXPECT_EQ(ClusterLayoutFileName(3), "cluster-3.yaml");
  tests::testing::TempDir dir;
  auto layout = ReadClusterLayout(dir.Write(ClusterLayoutFileName(1), "host1: [a]\n"));
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->at("host1"), std::vector<std::string>{"a"});
  EXPECT_FALSE(ReadClusterLayout(dir.path() + "/cluster-9.yaml").has_value());
}

TEST(NewComponentsTest, LoadsThroughTheConfigLoader) {
  tests::testing::TempDir dir;
  std::string file = dir.Write("conf/new_components.yaml", R"(
components:
  - {name: newsvc, with_pkg: mysql, deploy_mode: all}
  - name: other
    with_pkg: python_linux
    deploy_mode: one
)");
  NewComponentsConfig config;
  ASSERT_TRUE(kit::config::LoadYamlConfig(config, {file}).has_value());
  ASSERT_EQ(config.Components.size(), 2u);
  EXPECT_EQ(config.Components[0].Name, "newsvc");
  EXPECT_EQ(config.Components[0].WithPkg, "mysql");
  // Flow and block entries both decode. deploy_mode "all" equals kDeployModeAll, while other modes
  // stay plain strings.
  EXPECT_EQ(config.Components[0].DeployMode, kDeployModeAll);
  EXPECT_EQ(config.Components[1].DeployMode, "one");

  NewComponentsConfig none;
  auto missing = kit::config::LoadYamlConfig(none, {dir.path() + "/absent.yaml"});
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported by LoadYamlConfig itself, listing the requested paths in brackets.
  EXPECT_EQ(missing.error().Text(), "config files not found: [" + dir.path() + "/absent.yaml]");
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
