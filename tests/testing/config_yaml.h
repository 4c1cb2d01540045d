#pragma once
// The one whole configuration of the tests (conf.default.yaml of merixd and
// kestrav): every section and every key, relative paths. A test writes
// kFullConfig as it stands, or changes the keys it cares about and writes the
// text:
//
//   YAML::Node conf = tests::testing::FullConfig();
//   conf["service"]["port"] = port;
//   root.Write("conf/conf.default.yaml", tests::testing::ConfigText(conf));

#include <yaml-cpp/yaml.h>

#include <string>

namespace tests::testing {

inline constexpr const char* kFullConfig = R"(
service:
  ip: 127.0.0.1
  port: 8080
  mode: release
log:
  level: INFO
  logfile:
    filename: log/merixd.log
    maxsize: 50
    maxage: 7
    maxbackups: 3
    localtime: true
    compress: true
accesslog:
  filename: log/access.log
  maxsize: 10
tracing:
  enable: true
  service_name: merixd
  report_log: {log_file: log/trace.log, log_level: info, log_size: 20, log_count: 2}
edition: plenar
path:
  remote_merx_dir: /opt/merx
  conf_dir: conf
  scripts_dir: scripts
  tools_dir: tools
  static_dir: static
  data_dir: data
  time_max_diff: 30
  org_range: {min_org: 1000, max_org: 2000}
  resource_limit:
    kavro: {mem_limit: 8, disk_limit: 50}
    plenar: {mem_limit: 16, disk_limit: 100}
download:
  download_dir: download
  download_max_threads: 4
  download_url_prefix: http://127.0.0.1:9000/dl
  components_layout_uri_prefix: layouts
cmdb:
  access_key: 0123456789abcdef01234567
  secret_key: "00112233"
  host: 127.0.0.1:9001
  gateway_host: openapi.example
creator:
  offline_pkg_path: offline
  offline_tmp: offline_tmp
  parallelism: 3
  check_online_timeout: 5
  check_addr: 127.0.0.1:9000
file_storage:
  data_path: data
enable_features:
  version_dependencies: true
)";

// A fresh copy each call: changing it changes no other test's.
inline YAML::Node FullConfig() { return YAML::Load(kFullConfig); }

// The configuration as the text of a file. A quoted text of digits (the
// secret key) is written without its quotes, which the configuration reads as
// the same text.
inline std::string ConfigText(const YAML::Node& conf) {
  YAML::Emitter out;
  out << conf;
  return std::string(out.c_str()) + "\n";
}

}  // namespace tests::testing
