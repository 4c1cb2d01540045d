// The shipped conf/conf.default.yaml: it loads and validates as it is, names
// every key of the schema (each with its comment), and holds no key pair.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <set>
#include <string>

#include "cmd/config/config.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace cmd::config {
namespace {

// Resolves to the conf directory under MERIX_SOURCE_DIR, or to ./conf in the working directory
// when the variable is unset, so the test needs either the variable or a run from the source root.
std::string ConfDir() {
  const char* src = std::getenv("MERIX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/conf";
}

// Dotted paths of every scalar in the document.
void Keys(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
  // Any node that is not a map (a scalar, a sequence or a null) ends the walk and is recorded
  // under its dotted path, so a sequence counts as one key and an empty map records nothing.
  // Example: {log: {logfile: {maxage: 7}}} yields log.logfile.maxage.
  if (!node.IsMap()) {
    out.insert(prefix);
    return;
  }
  // Top-level keys get no leading dot because the prefix starts out empty.
  for (const auto& kv : node) Keys(kv.second, (prefix.empty() ? "" : prefix + ".") + kv.first.as<std::string>(), out);
}

TEST(ShippedConfTest, DefaultsLoadValidateAndNameEveryKey) {
  // The shipped directory alone, with no conf.yaml beside it, must pass validation, and the
  // expectations below pin its defaults, including empty cmdb keys.
  auto config = LoadConfigFrom(ConfDir());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->service.ip, "127.0.0.1");
  EXPECT_GT(config->service.port, 0);
  EXPECT_EQ(config->path.ConfDir, "conf");
  EXPECT_EQ(config->path.StaticDir, "static");
  EXPECT_EQ(config->path.ScriptsDir, "scripts");
  EXPECT_EQ(config->path.ToolsDir, "tools");
  EXPECT_EQ(config->cmdb.access_key, "");
  EXPECT_EQ(config->cmdb.secret_key, "");

  std::set<std::string> keys;
  Keys(YAML::LoadFile(ConfDir() + "/conf.default.yaml"), "", keys);
  const std::set<std::string> schema = {
      "service.ip",
      "service.port",
      "service.mode",
      "log.level",
      "log.logfile.filename",
      "log.logfile.maxsize",
      "log.logfile.maxage",
      "log.logfile.maxbackups",
      "log.logfile.localtime",
      "log.logfile.compress",
      "accesslog.filename",
      "accesslog.maxsize",
      "accesslog.maxage",
      "accesslog.maxbackups",
      "accesslog.localtime",
      "accesslog.compress",
      "tracing.enable",
      "tracing.service_name",
      "tracing.report_log.log_file",
      "tracing.report_log.log_level",
      "tracing.report_log.log_size",
      "tracing.report_log.log_count",
      "edition",
      "path.remote_merx_dir",
      "path.conf_dir",
      "path.scripts_dir",
      "path.tools_dir",
      "path.static_dir",
      "path.data_dir",
      "path.time_max_diff",
      "path.org_range.min_org",
      "path.org_range.max_org",
      "path.resource_limit.plenar.mem_limit",
      "path.resource_limit.plenar.disk_limit",
      "path.resource_limit.kavro.mem_limit",
      "path.resource_limit.kavro.disk_limit",
      "download.download_dir",
      "download.download_max_threads",
      "download.download_url_prefix",
      "download.components_layout_uri_prefix",
      "cmdb.access_key",
      "cmdb.secret_key",
      "cmdb.host",
      "cmdb.gateway_host",
      "creator.offline_pkg_path",
      "creator.offline_tmp",
      "creator.parallelism",
      "creator.check_online_timeout",
      "creator.check_addr",
      "file_storage.data_path",
      "enable_features.version_dependencies",
  };
  // Set equality fails both for a key the file lacks and for one this list lacks, so a new
  // configuration key needs this list and the file changed together.
  EXPECT_EQ(keys, schema);

  // A comment line right above every key.
  auto text = kit::fsx::ReadFile(ConfDir() + "/conf.default.yaml");
  ASSERT_TRUE(text);
  std::string previous;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    std::string line = text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A last line with no newline is still read, and pos then jumps to the end so the loop stops.
    pos = end == std::string::npos ? text->size() : end + 1;
    size_t indent = line.find_first_not_of(' ');
    // Only lines holding a key with an inline value are checked, while blank lines, comments and
    // section headers ending in a colon are skipped. Example: "  port: 8080" is checked and
    // "service:" is not.
    if (indent != std::string::npos && line[indent] != '#' && line.find(':') != std::string::npos &&
        line.back() != ':') {
      // A blank line between the comment and the key fails, because previous is then empty and
      // find_first_not_of returns npos.
      EXPECT_TRUE(previous.find_first_not_of(' ') != std::string::npos &&
                  previous[previous.find_first_not_of(' ')] == '#')
          << "no comment above: " << line;
    }
    previous = line;
  }
}

TEST(ShippedConfTest, ExampleOverridesLoadOverTheDefaults) {
  auto config = LoadConfigFrom(ConfDir());
  ASSERT_TRUE(config);
  // conf.yaml.example as conf.yaml: checked through the layered loader.
  tests::testing::TempDir tmp;
  const std::string dir = tmp.path();
  auto defaults = kit::fsx::ReadFile(ConfDir() + "/conf.default.yaml");
  auto example = kit::fsx::ReadFile(ConfDir() + "/conf.yaml.example");
  ASSERT_TRUE(defaults && example);
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir + "/conf.default.yaml", *defaults, 0644));
  // The example goes in as conf.yaml with owner-only mode 0600, with the defaults beside it, which
  // is the layout LoadConfigFrom reads.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir + "/conf.yaml", *example, 0600));
  auto layered = LoadConfigFrom(dir);
  ASSERT_TRUE(layered) << layered.error().Text();
  // The example must supply a 24-character access key and a 64-character secret key, and it must
  // leave log.level at the value the defaults give.
  EXPECT_EQ(layered->cmdb.access_key.size(), 24u);
  EXPECT_EQ(layered->cmdb.secret_key.size(), 64u);
  EXPECT_EQ(layered->log.level, config->log.level);
}

}  // namespace
}  // namespace cmd::config
