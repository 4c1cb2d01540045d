/*
 * Tests ParsePackage, which reads one package.conf.yaml into a Package carrying the given name,
 * group and version, and also the naming helpers and the Packages lookups. Parsing fills defaults:
 * a service without a port gets 0, and a dependency without editions or with an empty list gets
 * plenar. The install path falls back to /usr/local/vantrel/ followed by the component name.
 * Errors carry one prefix for reading and another for parsing, and a repeated key names the file,
 * the line and the key.
 */
#include "internal/deliver/deploy/worker/package.h"

#include <gtest/gtest.h>

#include "kit/config/config.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

using tests::testing::TempDir;

// Writes the text where a package of this name would sit and parses it as group runtime-db at
// version 8.0.1. ParsePackage has already read the file by the time the TempDir goes away on
// return.
kit::gerr::Result<Package> ParseText(const std::string& yaml, const std::string& name = "mysql") {
  TempDir dir;
  return ParsePackage(dir.Write("runtime-db/" + name + "/package.conf.yaml", yaml), name, "runtime-db", "8.0.1");
}

TEST(PackageTest, LocalDeployIsReadFromItsText) {
  struct Case {
    const char* value;  // YAML text after "local_deploy:"
    bool ok;
    bool edge;
  };
  // True comes from true, True, TRUE, 1, t and T, quoted or not. False comes from false, 0, F, an
  // empty string and an empty value. yes, no, on, off, 2 and any list or map are refused.
  const Case cases[] = {
      {"true", true, true},     {"\"True\"", true, true}, {"1", true, true},      {"t", true, true},
      {"TRUE", true, true},     {"'T'", true, true},      {"false", true, false}, {"0", true, false},
      {"F", true, false},       {"\"\"", true, false},    {"", true, false},      {"yes", false, false},
      {"on", false, false},     {"no", false, false},     {"off", false, false},  {"2", false, false},
      {"[true]", false, false}, {"{a: 1}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = ParseText(std::string("dependencies:\n  - name: python\n    local_deploy: ") + c.value + "\n");
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().Text());
    if (c.ok) {
      ASSERT_EQ(p->Dependencies.size(), 1u);
      EXPECT_EQ(p->Dependencies[0].LocalDeploy, c.edge);
    } else {
      EXPECT_TRUE(p.error().Text().starts_with("parse vantrel yaml failed, dependencies[0].local_deploy: "))
          << p.error().Text();
    }
  }
  // Leaving local_deploy out gives the same result as false.
  auto missing = ParseText("dependencies:\n  - {name: python}\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Dependencies[0].LocalDeploy);
  EXPECT_EQ(ParseText("dependencies:\n  - {name: python, local_deploy: yes}\n").error().Text(),
            "parse vantrel yaml failed, dependencies[0].local_deploy: invalid boolean \"yes\"");
}

TEST(PackageTest, ReadsAFullDescription) {
  auto p = ParseText(R"(
service_list:
  - {name: mysql, port: 3306}
  - name: data.x
install_path: /usr/local/vantrel/db
dependencies:
  - {name: python, local_deploy: true, version: ">=3.6", editions: [kavro, plenar]}
  - {name: jdk, version: "1.8"}
  - {name: agent, editions: []}
start_dependencies:
  - {name: zookeeper}
  - {name: redis, editions: [kavro]}
unknown_key: {ignored: true}
)");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Name, "mysql");
  EXPECT_EQ(p->Group, "runtime-db");
  EXPECT_EQ(p->Version, "8.0.1");
  EXPECT_EQ(p->InstallPath, "/usr/local/vantrel/db");
  // data.x has no port, so its Port is 0.
  EXPECT_EQ(p->ServiceList, (std::vector<Service>{{"mysql", 3306}, {"data.x", 0}}));
  // jdk has no editions and agent has an empty list; both end up with plenar.
  EXPECT_EQ(p->Dependencies, (std::vector<Dependency>{
                                 {"python", true, ">=3.6", {"kavro", "plenar"}},
                                 {"jdk", false, "1.8", {"plenar"}},
                                 {"agent", false, "", {"plenar"}},
                             }));
  EXPECT_EQ(p->StartDependencies, (std::vector<StartDependency>{{"zookeeper", {"plenar"}}, {"redis", {"kavro"}}}));
  // unknown_key is skipped without error, and IpList and IsStarted keep their defaults.
  EXPECT_TRUE(p->IpList.empty());
  EXPECT_FALSE(p->IsStarted);
}

TEST(PackageTest, DefaultInstallPathUsesTheComponentName) {
  struct Case {
    const char* package;
    const char* component;
    const char* installPath;
  };
  const Case cases[] = {
      {"python_linux", "python", "/usr/local/vantrel/python"},
      {"console-private", "console", "/usr/local/vantrel/console"},
      {"mysql", "mysql", "/usr/local/vantrel/mysql"},
      {"console", "console", "/usr/local/vantrel/console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    // ComponentName maps python_linux to python and console-private to console, and leaves mysql
    // and console unchanged. The default install path is built from that result.
    EXPECT_EQ(ComponentName(c.package), c.component);
    auto p = ParseText("service_list: []\n", c.package);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->InstallPath, c.installPath);
  }
  // PackageName goes the other way for the same pairs.
  EXPECT_EQ(PackageName("python"), "python_linux");
  EXPECT_EQ(PackageName("console"), "console-private");
  EXPECT_EQ(PackageName("mysql"), "mysql");
  // Empty text is a valid file and still gets the default install path.
  EXPECT_EQ(ParseText("")->InstallPath, "/usr/local/vantrel/mysql");
}

TEST(PackageTest, ReadAndParseFailuresCarryTheirPrefix) {
  TempDir dir;
  // A missing file takes the read prefix, not the parse one.
  auto missing = ParsePackage(dir.path() + "/nope/package.conf.yaml", "nope", "logic", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("read vantrel config failed, ")) << missing.error().Text();

  // Each of these fails with the parse prefix: broken syntax, a top-level list, service_list as a
  // mapping, a port given as a quoted string, and install_path as a list.
  const char* bad[] = {"service_list: [\n", "- a\n- b\n", "service_list: {name: x}\n",
                       "service_list: [{name: x, port: \"80\"}]\n", "install_path: [a]\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto p = ParseText(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Text().starts_with("parse vantrel yaml failed, ")) << p.error().Text();
  }
}

// yaml-cpp would keep the first install_path and say nothing.
TEST(PackageTest, AKeyGivenTwiceNamesTheFileTheLineAndTheKey) {
  TempDir dir;
  const std::string file = dir.Write("runtime-db/mysql/package.conf.yaml",
                                     "install_path: /usr/local/vantrel/mysql\nservice_list:\n  - name: mysqld\n    "
                                     "port: 3306\n    port: 3307\ninstall_path: /data/mysql\n");
  auto p = ParsePackage(file, "mysql", "runtime-db", "8.0.1");
  ASSERT_FALSE(p.has_value());
  // port is also given twice inside service_list, yet the expected error names the top-level
  // install_path, so that repetition is the one reported.
  EXPECT_EQ(p.error().Text(),
            "parse vantrel yaml failed, " + file + ": line 6: key \"install_path\" given twice (first at line 1)");
}

TEST(PackageTest, FindAndHasCompareNamesExactly) {
  auto make = [](std::string name, std::string version) {
    auto p = std::make_shared<Package>();
    p->Name = std::move(name);
    p->Version = std::move(version);
    return p;
  };
  // Two packages share the name mysql, which shows that FindPkg returns the first one in order.
  Packages packages{make("console-private", ""), make("mysql", "1"), make("mysql", "2")};
  // Names are matched as given: console is not mapped to console-private.
  EXPECT_FALSE(packages.HasPkg("console"));
  EXPECT_TRUE(packages.HasPkg("console-private"));
  EXPECT_EQ(packages.FindPkg("console"), nullptr);
  ASSERT_NE(packages.FindPkg("mysql"), nullptr);
  EXPECT_EQ(packages.FindPkg("mysql")->Version, "1");
  EXPECT_FALSE(Packages{}.HasPkg("mysql"));
}

TEST(PackageTest, ConstructorsDefaultTheEdition) {
  // An empty editions list becomes plenar, and a given list is kept as it is.
  EXPECT_EQ(NewDependency("a", false, "", {}).Editions, std::vector<std::string>{"plenar"});
  EXPECT_EQ(NewDependency("a", true, "1", {"kavro"}).Editions, std::vector<std::string>{"kavro"});
  EXPECT_EQ(NewStartDependency("s", {}).Editions, std::vector<std::string>{"plenar"});
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
