/*
 * Tests LoadYamlConfig, which decodes a list of YAML files in order into one record, each later
 * file overriding only the keys it names. A record is described by an ApplyYaml overload that
 * chains one Fields call per key and ends with Done; nested and optional records reuse the same
 * overloads through a generic lambda. The tests cover which files must exist, merging key by key,
 * explicit null resetting a value, and decode errors naming the key path. They also cover the
 * refusal of a key repeated within one mapping, and WithKeyLine, which puts the line of the named
 * key in front of an error.
 */
#include "kit/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace kit::config {
namespace {

// A record shaped like a real configuration: scalars, a nested record, a
// list, a map and an optional record.
struct Limit {
  int mem = 0;
  int disk = 0;
};
struct Server {
  std::string ip;
  int port = 0;
  std::string mode;
};
// Members keep their defaults, so a test can tell a value decoded from a file from one that was
// never set.
struct Sample {
  Server service;
  std::string edition;
  std::vector<std::string> hosts;
  std::map<std::string, bool> features;
  std::optional<Limit> limit;
  bool enable = false;
};

// Each Fields call maps one key to one member, and Done ends the chain and yields its result.
kit::gerr::Result<void> ApplyYaml(Fields& f, Limit& l) { return f.Int("mem", l.mem).Int("disk", l.disk).Done(); }
kit::gerr::Result<void> ApplyYaml(Fields& f, Server& s) {
  return f.Text("ip", s.ip).Int("port", s.port).Text("mode", s.mode).Done();
}
kit::gerr::Result<void> ApplyYaml(Fields& f, Sample& s) {
  // The generic lambda lets Record and Optional reach the ApplyYaml overload that matches the
  // child's type, Server or Limit.
  auto rec = [](Fields& child, auto& r) { return ApplyYaml(child, r); };
  return f.Record("service", s.service, rec)
      .Text("edition", s.edition)
      .Texts("hosts", s.hosts)
      .BoolMap("features", s.features)
      .Optional("limit", s.limit, rec)
      .Bool("enable", s.enable)
      .Done();
}

// Every test loads the same two paths in the same order, conf.default.yaml then conf.yaml, so the
// second file wins where both set a key. The temporary directory gives each test fresh files.
class LoadYamlConfigTest : public ::testing::Test {
 protected:
  std::string Defaults() const { return dir_.File("conf.default.yaml"); }
  std::string Local() const { return dir_.File("conf.yaml"); }
  void Write(const std::string& path, const std::string& text) {
    // A fatal assertion inside a void helper returns only from the helper, so a failed write is
    // recorded but the calling test carries on.
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(path, text, 0644).has_value());
  }
  kit::gerr::Result<void> Load(Sample& s) { return LoadYamlConfig(s, {Defaults(), Local()}); }

  tests::testing::TempDir dir_;
};

constexpr const char* kDefaults = R"(
service: {ip: 0.0.0.0, port: 8080, mode: release}
edition: plenar
hosts: [a, b]
features: {x: true, y: false}
limit: {mem: 4, disk: 40}
)";

// Either file alone is enough. A missing file is skipped and leaves earlier values, as the preset
// edition shows. Only when neither file exists does the load fail, listing every path. An empty
// file counts as present and sets nothing.
TEST_F(LoadYamlConfigTest, PresenceOfTheTwoFiles) {
  {
    Write(Defaults(), kDefaults);
    Sample s;
    ASSERT_TRUE(Load(s).has_value());
    EXPECT_EQ(s.service.port, 8080);
    EXPECT_EQ(s.hosts, (std::vector<std::string>{"a", "b"}));
    std::filesystem::remove(Defaults());
  }
  {
    Write(Local(), "service: {port: 9}\n");
    Sample s;
    s.edition = "preset";
    ASSERT_TRUE(Load(s).has_value());
    EXPECT_EQ(s.service.port, 9);
    EXPECT_EQ(s.edition, "preset");
    std::filesystem::remove(Local());
  }
  {
    Sample s;
    auto r = Load(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "config files not found: [" + Defaults() + " " + Local() + "]");
    // Every element is printed with its blank, an empty path too.
    r = LoadYamlConfig(s, {"", Local()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "config files not found: [ " + Local() + "]");
  }
  {
    Write(Local(), "");
    Sample s;
    EXPECT_TRUE(Load(s).has_value());
  }
}

// Mappings merge member by member: service keeps ip and mode, and limit keeps mem. Maps merge by
// key: features keeps x, turns y true and adds z. Lists are replaced whole, so hosts becomes [c].
// Keys the record does not name are ignored.
TEST_F(LoadYamlConfigTest, LaterFileOverridesKeyByKey) {
  Write(Defaults(), kDefaults);
  Write(Local(), R"(
service: {port: 9090}
hosts: [c]
features: {y: true, z: true}
limit: {disk: 50}
unknown_section: {whatever: [1, 2]}
)");
  Sample s;
  ASSERT_TRUE(Load(s).has_value());
  EXPECT_EQ(s.service.ip, "0.0.0.0");
  EXPECT_EQ(s.service.port, 9090);
  EXPECT_EQ(s.service.mode, "release");
  EXPECT_EQ(s.edition, "plenar");
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"c"}));
  EXPECT_EQ(s.features, (std::map<std::string, bool>{{"x", true}, {"y", true}, {"z", true}}));
  ASSERT_TRUE(s.limit.has_value());
  EXPECT_EQ(s.limit->mem, 4);
  EXPECT_EQ(s.limit->disk, 50);
}

// A null value, written as null, as ~ or left empty, empties a text, list or map and unsets an
// optional. Sibling keys of the same nested record keep their defaults, so port stays 8080.
TEST_F(LoadYamlConfigTest, ExplicitNullResets) {
  Write(Defaults(), kDefaults);
  Write(Local(), "service:\n  mode: null\nedition: ~\nhosts:\nfeatures: null\nlimit: null\n");
  Sample s;
  ASSERT_TRUE(Load(s).has_value());
  EXPECT_EQ(s.service.mode, "");
  EXPECT_EQ(s.service.port, 8080);
  EXPECT_EQ(s.edition, "");
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_TRUE(s.features.empty());
  EXPECT_FALSE(s.limit.has_value());
}

// Each error names the key path of the bad value, and a syntax error names the file instead.
TEST_F(LoadYamlConfigTest, DecodeFailuresStopTheLoad) {
  struct Case {
    const char* local;
    const char* error;  // expected text, or the prefix of it when it ends in "..."
  };
  const Case cases[] = {
      {"service: {port: [1\n", "unmarshal failed: {local}: yaml-cpp: error at line..."},
      {"service: {port: \"80\"}\n", "unmarshal failed: service.port: \"80\" is not an integer"},
      {"enable: yes\n", "unmarshal failed: enable: \"yes\" is not a boolean (write true or false)"},
      {"service: [1]\n", "unmarshal failed: service: expected a mapping, found a list"},
      {"features: {a: 1}\n", "unmarshal failed: features.a: \"1\" is not a boolean (write true or false)"},
      {"- a\n- b\n", "unmarshal failed: the document: expected a mapping, found a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    Write(Defaults(), kDefaults);
    Write(Local(), c.local);
    Sample s;
    auto r = Load(s);
    ASSERT_FALSE(r.has_value());
    std::string want = c.error;
    // 7 is the length of "{local}", the placeholder replaced by the real path of conf.yaml.
    if (auto at = want.find("{local}"); at != std::string::npos) want.replace(at, 7, Local());
    // A trailing ... marks a prefix match, used for the parser message whose remainder is not
    // pinned here.
    if (want.ends_with("..."))
      EXPECT_TRUE(r.error().Text().starts_with(want.substr(0, want.size() - 3))) << r.error().Text();
    else
      EXPECT_EQ(r.error().Text(), want);
    // The defaults file was applied before the local one failed, so a failed load can leave the
    // record partly filled.
    EXPECT_EQ(s.edition, "plenar");  // the first file was decoded
  }
}

// yaml-cpp keeps one of two equal keys without a word (a lookup finds the
// first): an override appended at the end of conf.yaml would be ignored.
TEST_F(LoadYamlConfigTest, ARepeatedKeyIsRefusedNamingTheFileTheLineAndTheKey) {
  struct Case {
    const char* local;
    const char* error;  // after "unmarshal failed: <conf.yaml>: "
  };
  const Case cases[] = {
      {"service:\n  port: 8080\nedition: kavro\nservice:\n  port: 9090\n",
       R"(line 4: key "service" given twice (first at line 1))"},
      {"service:\n  ip: 127.0.0.1\n  port: 8080\n  mode: release\n  port: 9090\n",
       R"(line 5: key "service.port" given twice (first at line 3))"},
      {"service: {port: 8080, 'port': 9090}\n", R"(line 1: key "service.port" given twice (first at line 1))"},
      {R"({"edition": "a", "hosts": ["x"], "edition": "b"})", R"(line 1: key "edition" given twice (first at line 1))"},
      {"limit:\n  mem: 1\nhosts:\n  - a\n  - {x: 1, y: 2, x: 3}\n",
       R"(line 5: key "hosts[1].x" given twice (first at line 5))"},
      {"features:\n  a: true\n  b: false\n\n\n  a: false\n",
       R"(line 6: key "features.a" given twice (first at line 2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    Write(Defaults(), kDefaults);
    Write(Local(), c.local);
    Sample s;
    auto r = Load(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unmarshal failed: " + Local() + ": " + c.error);
  }
  // The same key in other mappings, in the two files, or reached again
  // through an alias is no repetition.
  Write(Defaults(), kDefaults);
  // The anchor &s and the aliases *s repeat service's mapping under other without counting as a
  // repeated key; other is not a member of the record and is ignored.
  Write(Local(), "service: &s {port: 9, mode: x}\nlimit: {mem: 9}\nother: [*s, *s]\n");
  Sample s;
  ASSERT_TRUE(Load(s).has_value());
  EXPECT_EQ(s.service.port, 9);
  EXPECT_EQ(s.limit->mem, 9);
}

// A directory in place of the defaults file exists but cannot be read. Unlike a missing file this
// is an error, and the load stops before the local file is applied, so edition stays empty.
TEST_F(LoadYamlConfigTest, AFileThatCannotBeReadFailsTheLoad) {
  std::filesystem::create_directory(Defaults());
  Write(Local(), "edition: x\n");
  Sample s;
  auto r = Load(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("read config file failed: ")) << r.error().Text();
  EXPECT_EQ(s.edition, "");
}

}  // namespace
}  // namespace kit::config

namespace kit::config {
namespace {

// A decoding error gets the line of the key it names; one that names no key
// of the document stays as it is. The document is not changed by the search.
TEST(WithKeyLineTest, PutsTheLineOfTheNamedKeyInFront) {
  // A list of mappings and a flow mapping let a path walk both an index and a nested key.
  const std::string text =
      "service_list:\n"
      "  - name: web\n"
      "    port: .nan\n"
      "host2: {b: 1}\n";
  auto document = ParseYaml(text);
  ASSERT_TRUE(document) << document.error().Text();
  const std::pair<std::string, std::string> cases[] = {
      {"service_list[0].port: \".nan\" is not an integer", "line 3: service_list[0].port: \".nan\" is not an integer"},
      {"service_list: expected a mapping", "line 2: service_list: expected a mapping"},
      {"cluster layout: host2: expected a list", "line 4: cluster layout: host2: expected a list"},
      {"service_list[1].port: out of range", "service_list[1].port: out of range"},
      {"the document: expected a mapping, found a list", "the document: expected a mapping, found a list"},
      {"no key named", "no key named"},
  };
  // The dumps before and after check that the lookups left the document as it was.
  const std::string before = YAML::Dump(*document);
  for (const auto& [error, with] : cases) EXPECT_EQ(WithKeyLine(*document, error), with) << error;
  EXPECT_EQ(YAML::Dump(*document), before) << "the document is only read";
  auto list = ParseYaml("- {name: a}\n- name: b\n  version: [1]\n");
  ASSERT_TRUE(list);
  // A document whose root is a list takes paths that start with an index.
  EXPECT_EQ(WithKeyLine(*list, "[1].version: expected a text, found a list"),
            "line 3: [1].version: expected a text, found a list");
}

}  // namespace
}  // namespace kit::config
