/*
 * Tests loading of the two-file configuration from a temporary directory. It covers the default
 * file alone, the local file laid over it key by key, and absent keys. It checks that bad values
 * and missing sections fail with texts naming the key. It also covers the edition and
 * working-directory checks done after loading, warnings for unknown keys and readable local files,
 * and deriving the configuration directory from the program path. ConfigTest gives each test its
 * own directory and writes files into it by name.
 */
#include "cmd/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/config_yaml.h"
#include "tests/testing/temp_dir.h"

namespace cmd::config {
namespace {

using tests::testing::kFullConfig;

class ConfigTest : public ::testing::Test {
 protected:
  // The table loops call this for the same names in every case, so each case depends on the new
  // text replacing the previous case's file.
  void Write(std::string_view name, const std::string& text) { temp_.Write(std::string(name), text); }
  tests::testing::TempDir temp_;
  // Members initialize in declaration order, so temp_ must stay declared first or this would read
  // the path of an unconstructed TempDir.
  const std::string dir_ = temp_.path();
};

TEST_F(ConfigTest, EveryKeyOfTheSchemaIsRead) {
  // Only the default file is written, so every value checked below comes from kFullConfig.
  Write(kDefaultConfigFile, kFullConfig);
  auto c = LoadConfigFrom(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->service.ip, "127.0.0.1");
  EXPECT_EQ(c->service.port, 8080);
  EXPECT_EQ(c->service.mode, "release");
  EXPECT_EQ(c->log.level, "INFO");
  EXPECT_EQ(c->log.logfile.filename, "log/merixd.log");
  EXPECT_EQ(c->log.logfile.maxsize, 50);
  EXPECT_EQ(c->log.logfile.maxage, 7);
  EXPECT_EQ(c->log.logfile.maxbackups, 3);
  EXPECT_TRUE(c->log.logfile.localtime);
  EXPECT_TRUE(c->log.logfile.compress);
  EXPECT_EQ(c->accesslog.filename, "log/access.log");
  EXPECT_EQ(c->accesslog.maxsize, 10);
  EXPECT_FALSE(c->accesslog.compress);
  EXPECT_TRUE(c->tracing.Enable);
  EXPECT_EQ(c->tracing.ServiceName, "merixd");
  EXPECT_EQ(c->tracing.ReportLog.LogFile, "log/trace.log");
  EXPECT_EQ(c->tracing.ReportLog.LogLevel, "info");
  EXPECT_EQ(c->tracing.ReportLog.LogSize, 20);
  EXPECT_EQ(c->tracing.ReportLog.LogCount, 2);
  EXPECT_EQ(c->edition, "plenar");
  EXPECT_EQ(c->path.RemoteMerxDir, "/opt/merx");
  EXPECT_EQ(c->path.StaticDir, "static");
  EXPECT_EQ(c->path.TimeMaxDiff, 30);
  EXPECT_EQ(c->path.OrgRange.MaxOrg, 2000);
  // ForEdition's result is dereferenced unchecked, so this line needs a plenar entry in
  // kFullConfig.
  EXPECT_EQ(c->path.EditionResourceLimit.ForEdition("plenar")->DiskLimit, 100);
  EXPECT_EQ(c->download.download_dir, "download");
  EXPECT_EQ(c->download.download_max_threads, 4);
  EXPECT_EQ(c->download.download_url_prefix, "http://127.0.0.1:9000/dl");
  EXPECT_EQ(c->download.components_layout_uri_prefix, "layouts");
  EXPECT_EQ(c->cmdb.access_key, "0123456789abcdef01234567");
  EXPECT_EQ(c->cmdb.secret_key, "00112233");
  EXPECT_EQ(c->cmdb.host, "127.0.0.1:9001");
  EXPECT_EQ(c->cmdb.gateway_host, "openapi.example");
  EXPECT_EQ(c->creator.offline_pkg_path, "offline");
  EXPECT_EQ(c->creator.offline_tmp, "offline_tmp");
  EXPECT_EQ(c->creator.parallelism, 3);
  EXPECT_EQ(c->creator.check_online_timeout, 5);
  EXPECT_EQ(c->creator.check_addr, "127.0.0.1:9000");
  EXPECT_EQ(c->file_storage.data_path, "data");
  EXPECT_EQ(c->enable_features, (std::map<std::string, bool>{{"version_dependencies", true}}));
}

TEST_F(ConfigTest, LocalFileOverridesKeyByKey) {
  Write(kDefaultConfigFile, kFullConfig);
  // Nested mappings merge rather than replace: org_range gives only max_org here, and the checks
  // below expect min_org to keep its earlier value.
  Write(kLocalConfigFile, R"(
service: {port: 9090}
edition: kavro
path:
  org_range: {max_org: 3000}
enable_features: {other: true}
)");
  auto c = LoadConfigFrom(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->service.ip, "127.0.0.1");
  EXPECT_EQ(c->service.port, 9090);
  EXPECT_EQ(c->edition, "kavro");
  EXPECT_EQ(c->path.OrgRange.MinOrg, 1000);
  EXPECT_EQ(c->path.OrgRange.MaxOrg, 3000);
  EXPECT_EQ(c->path.ConfDir, "conf");
  // enable_features merges too: the local switch is added beside the default's instead of
  // replacing the map.
  EXPECT_EQ(c->enable_features, (std::map<std::string, bool>{{"other", true}, {"version_dependencies", true}}));
}

TEST_F(ConfigTest, AbsentKeysStayEmpty) {
  // Only the local file exists and it gives just the sections the load requires, so every other
  // key keeps its zero or empty value.
  Write(kLocalConfigFile, R"(
log: {level: ""}
edition: kavro
path: {resource_limit: {kavro: {}, plenar: {}}}
download: {}
creator: {parallelism: 1}
file_storage: {}
)");
  auto c = LoadConfigFrom(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->cmdb.host, "");
  EXPECT_EQ(c->service.port, 0);
  EXPECT_TRUE(c->enable_features.empty());
  EXPECT_FALSE(c->tracing.Enable);
}

TEST_F(ConfigTest, BadValuesFailTheLoadNamingTheKey) {
  struct Case {
    const char* local;
    const char* error;
  };
  // The prefix tells the stage: "unmarshal failed" for a value of the wrong type or range, and
  // "invalid config" for a well-typed value that breaks a rule or a missing section.
  const Case cases[] = {
      {"log: {level: verbose}", "unmarshal failed: log.level: unrecognized level: \"verbose\""},
      {"log: {level: Warn}", "unmarshal failed: log.level: unrecognized level: \"Warn\""},
      {"service: {port: 99999999999}",
       "unmarshal failed: service.port: 99999999999 does not fit (-2147483648 to 2147483647)"},
      {"service: {port: \"8080\"}", "unmarshal failed: service.port: \"8080\" is not an integer"},
      {"tracing: {enable: yes}", "unmarshal failed: tracing.enable: \"yes\" is not a boolean (write true or false)"},
      {"log: {logfile: {compress: on}}",
       "unmarshal failed: log.logfile.compress: \"on\" is not a boolean (write true or false)"},
      {"download: {download_max_threads: 0x10}",
       "unmarshal failed: download.download_max_threads: \"0x10\" is not an integer"},
      {"path: {org_range: {min_org: 10, max_org: 5}}", "invalid config: path.org_range.max_org: 5 is below min_org 10"},
      {"creator: {parallelism: 0}", "invalid config: creator.parallelism: 0 is below 1"},
      {"path: {resource_limit: {kavro: null}}", "invalid config: path.resource_limit.kavro: missing"},
      {"path: {resource_limit: null}", "invalid config: path.resource_limit.kavro: missing"},
      {"file_storage: null", "invalid config: file_storage: missing section"},
      {"path: [a]", "unmarshal failed: path: expected a mapping, found a list"},
  };
  // Both files are rewritten for each case, so one case's local text cannot carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    Write(kDefaultConfigFile, kFullConfig);
    Write(kLocalConfigFile, c.local);
    auto loaded = LoadConfigFrom(dir_);
    // ASSERT stops the whole test at the first case that loads; SCOPED_TRACE names that case's
    // local text.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), c.error);
  }
}

// The edition is merixd's start-up check, not the load's: kestrav answers an
// unknown edition in its own words.
TEST_F(ConfigTest, EditionsOutsideTheShippedOnesAreRefusedNamingThem) {
  const struct {
    std::string local, error;
  } cases[] = {
      {"edition: plenarx", "invalid config: edition: no such edition \"plenarx\"; the editions are plenar and kavro"},
      {"edition: \"\"", "invalid config: edition: empty; the editions are plenar and kavro"},
      {"edition: null", "invalid config: edition: empty; the editions are plenar and kavro"},
      {"edition: Plenar", "invalid config: edition: no such edition \"Plenar\"; the editions are plenar and kavro"},
      {"edition: kavro", ""},
      {"edition: plenar", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    Write(kDefaultConfigFile, kFullConfig);
    Write(kLocalConfigFile, c.local);
    auto loaded = LoadConfigFrom(dir_);
    // Every case here is loadable, so only CheckEdition decides; null and an empty string get the
    // same "empty" refusal.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    auto checked = CheckEdition(*loaded);
    // A passing check compares as the empty string, which is what the last two cases expect.
    EXPECT_EQ(checked ? "" : checked.error().Text(), c.error);
  }
}

TEST_F(ConfigTest, EachRequiredSectionMustBeGiven) {
  // Each section is paired with the smallest value that passes its own checks; creator needs
  // parallelism 1 because 0 is refused above.
  const std::pair<const char*, const char*> required[] = {
      {"log", "{}"},          {"path", "{resource_limit: {kavro: {}, plenar: {}}}"},
      {"download", "{}"},     {"creator", "{parallelism: 1}"},
      {"file_storage", "{}"},
  };
  // Each pass writes every section but one, so the error must name exactly the one left out.
  for (const auto& [left_out, unused] : required) {
    SCOPED_TRACE(left_out);
    std::string text;
    for (const auto& [section, value] : required)
      if (section != left_out) text += std::string(section) + ": " + value + "\n";
    // No default file is written in this test, so the local file alone is the configuration.
    Write(kLocalConfigFile, text);
    auto loaded = LoadConfigFrom(dir_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), "invalid config: " + std::string(left_out) + ": missing section");
  }
}

// Read, but likely mistakes: named for the log, the load succeeds.
TEST_F(ConfigTest, UnknownSectionsKeysAndAReadableLocalFileAreWarnings) {
  // The tail shared by every unknown-section warning, listing the sections in schema order.
  const std::string sections =
      " ignored; the sections are service, log, accesslog, tracing, edition, path, download, cmdb, creator, "
      "file_storage and enable_features";
  const std::string readable = " can be read by group or others (mode ";
  // An empty warnings list means the load must warn about nothing; otherwise the texts must match
  // exactly and in order.
  struct Case {
    std::string defaults_extra, local;
    mode_t local_mode;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", "service: {port: 1}\n", 0600, {}},
      {"", "servce: {port: 1}\n", 0600, {dir_ + "/conf.yaml: unknown section \"servce\"" + sections}},
      {"extra: 1\n", "", 0600, {dir_ + "/conf.default.yaml: unknown section \"extra\"" + sections}},
      // A misspelt key of a known section, at any depth; the keys of an
      // unknown section and the names of the feature switches are not keys.
      {"",
       "service: {prot: 18190}\nlog: {logfile: {maxsizee: 5}}\npath: {resource_limit: {kavro: {mem: 1}}}\n"
       "file_storage: {data: x}\nservce: {prot: 1}\nenable_features: {anything: true}\n",
       0600,
       {dir_ + "/conf.yaml: unknown section \"servce\"" + sections,
        dir_ + "/conf.yaml: unknown key \"service.prot\" ignored; the keys of service are ip, port and mode",
        dir_ + "/conf.yaml: unknown key \"log.logfile.maxsizee\" ignored; the keys of log.logfile are filename, "
               "maxsize, maxage, maxbackups, localtime and compress",
        dir_ + "/conf.yaml: unknown key \"path.resource_limit.kavro.mem\" ignored; the keys of "
               "path.resource_limit.kavro are mem_limit and disk_limit",
        dir_ + "/conf.yaml: unknown key \"file_storage.data\" ignored; the key of file_storage is data_path"}},
      // The secret key is named only when the file holds one.
      {"",
       "",
       0640,
       {dir_ + "/conf.yaml" + readable + "0640); it is the file for the repository's secret key: chmod 600 " + dir_ +
        "/conf.yaml"}},
      {"",
       "cmdb: {secret_key: \"\"}\n",
       0604,
       {dir_ + "/conf.yaml" + readable + "0604); it is the file for the repository's secret key: chmod 600 " + dir_ +
        "/conf.yaml"}},
      {"",
       "cmdb: {secret_key: 00ff}\n",
       0644,
       {dir_ + "/conf.yaml" + readable + "0644) and holds the repository's secret key: chmod 600 " + dir_ +
        "/conf.yaml"}},
      {"", "", 0620, {}},  // written, not read, by the group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " " + std::to_string(c.local_mode));
    Write(kDefaultConfigFile, kFullConfig + c.defaults_extra);
    Write(kLocalConfigFile, c.local);
    // The mode is set after writing, so the permission check sees exactly the case's mode and not
    // the one the file was created with.
    std::filesystem::permissions(temp_.File("conf.yaml"), static_cast<std::filesystem::perms>(c.local_mode));
    auto loaded = LoadConfigFrom(dir_);
    // Warnings never fail the load, not even for misspelt keys or a readable file holding the
    // secret key.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    // The whole vector is compared, so order matters: in the expected lists the unknown section
    // comes before the unknown keys.
    EXPECT_EQ(loaded->warnings, c.warnings);
  }
}

// The directories a run removes things from: the same refusals as the
// offline intake's, against the working directory.
TEST_F(ConfigTest, WorkDirsThatARunWouldEmptyAreRefused) {
  // Some expected refusals name the real working directory, so they are built from getcwd.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string wd = cwd;
  // An empty refusal means the pair must pass. The other cases cover the root ("/" and "//") and
  // empty values. They also cover the working directory or a parent, written as ".", ".." or the
  // absolute path with a trailing slash, which the message prints without it.
  struct Case {
    std::string static_dir, download_dir, refusal;
  } cases[] = {
      {"static", "data/download", ""},
      {dir_ + "/static", "/var/tmp/merix-download", ""},
      {"/", "data/download",
       "invalid config: path.static_dir: / is the root directory; a run replaces the package groups in it"},
      {"static", "//",
       "invalid config: download.download_dir: / is the root directory; packages are downloaded into it and moved out"},
      {"", "data/download", "invalid config: path.static_dir: empty; a run replaces the package groups in it"},
      {"static", "", "invalid config: download.download_dir: empty; packages are downloaded into it and moved out"},
      {".", "data/download",
       "invalid config: path.static_dir: . is the working directory or one of its parents; a run replaces the package "
       "groups in it"},
      {"static", "..",
       "invalid config: download.download_dir: .. is the working directory or one of its parents; packages are "
       "downloaded into it and moved out"},
      {wd + "/", "data/download",
       "invalid config: path.static_dir: " + wd +
           " is the working directory or one of its parents; a run replaces the package groups in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.static_dir + " | " + c.download_dir);
    Config config;
    // Only the two directories are set; the passing cases show that no other field of a default
    // Config is needed.
    config.path.StaticDir = c.static_dir;
    config.download.download_dir = c.download_dir;
    auto checked = CheckWorkDirs(config);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Text(), c.refusal);
    }
  }
}

TEST_F(ConfigTest, BothFilesMissingNamesBothPathsUncleaned) {
  // The directory keeps its "bin/.." unresolved, and the error must quote both file paths that
  // way, the default file first.
  auto loaded = LoadConfigFrom(dir_ + "/bin/../conf");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(),
            "config files not found: [" + dir_ + "/bin/../conf/conf.default.yaml " + dir_ + "/bin/../conf/conf.yaml]");
}

TEST(ConfDirOfProgramTest, IsTheProgramDirectoryMadeAbsolutePlusConf) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  struct Case {
    const char* argv0;
    std::string want;
  };
  // The program's directory is normalized lexically ("./", doubled slashes and "x/../x" collapse),
  // and "/../conf" is appended unresolved: "bin//merixd" run from /w gives "/w/bin/../conf", and a
  // bare "merixd" gives "/w/../conf".
  const Case cases[] = {
      {"./bin/merixd", here + "/bin/../conf"},
      {"bin//merixd", here + "/bin/../conf"},
      {"merixd", here + "/../conf"},
      {"/opt/x/bin/merixd", "/opt/x/bin/../conf"},
      {"/opt/x/bin/../bin/merixd", "/opt/x/bin/../conf"},
  };
  // value_or("?") turns a failed result into a visible mismatch instead of an exception, and the
  // argv0 names the failing case.
  for (const auto& c : cases) EXPECT_EQ(ConfDirOfProgram(c.argv0).value_or("?"), c.want) << c.argv0;
}

}  // namespace
}  // namespace cmd::config
