/*
 * Turns the YAML configuration into the service's records and checks it. Each section type has an
 * ApplyYaml overload that chains typed Fields readers and ends with Done. The Config overload
 * nests these through Record, then makes a second pass that notes which top-level sections were
 * present. LoadConfigFrom feeds both conf files to the YAML loader, validates the result and lists
 * the files that exist. LoadConfig first finds the conf directory from the program path.
 */
#include "cmd/merixd/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kit/config/config.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace cmd::merixd {

using kit::config::Fields;
using kit::gerr::Result;

namespace {

// Sections without which the service cannot start.
constexpr std::string_view kRequiredSections[] = {"log", "path", "download", "creator", "file_storage"};
// Every top-level key whose presence is recorded in sections_given. It names the same keys that
// ApplyYaml(Config) reads.
constexpr std::string_view kAllSections[] = {"service", "log",     "accesslog", "tracing",      "edition",
                                             "path",    "download", "cmdb",     "creator",      "file_storage",
                                             "enable_features"};

// Decodes any section record through the overloads of its own namespace.
constexpr auto kSection = [](Fields& child, auto& rec) { return ApplyYaml(child, rec); };

// The level is kept as the original text, and only after slog accepts it; a rejected level leaves
// `out` unchanged and is reported under its key.
Result<void> ParseLevelAt(const YAML::Node& value, const std::string& key, std::string& out) {
  auto text = kit::config::ToText(value, key);
  if (!text) return std::unexpected(text.error());
  if (auto level = slog::corelog::ParseLevel(*text); !level) return kit::gerr::Wrapped(key, level.error());
  out = std::move(*text);
  return {};
}

kit::gerr::Error Invalid(const std::string& problem) { return kit::gerr::Error("invalid config: " + problem); }

}  // namespace

Result<void> ApplyYaml(Fields& f, ServiceConfig& service) {
  return f.Text("ip", service.ip).Int("port", service.port).Text("mode", service.mode).Done();
}

Result<void> ApplyYaml(Fields& f, kit::rotating::Config& file) {
  return f.Text("filename", file.filename)
      .Int("maxsize", file.maxsize)
      .Int("maxage", file.maxage)
      .Int("maxbackups", file.maxbackups)
      .Bool("localtime", file.localtime)
      .Bool("compress", file.compress)
      .Done();
}

// The level goes through ParseLevelAt instead of a plain Text, so that a misspelt level fails the
// load.
Result<void> ApplyYaml(Fields& f, slog::corelog::LogConfig& log) {
  return f
      .With("level", [&](const YAML::Node& value, const std::string& key) { return ParseLevelAt(value, key, log.level); })
      .Record("logfile", log.logfile, kSection)
      .Done();
}

Result<void> ApplyYaml(Fields& f, kit::tracing::ReportLogConfig& report) {
  return f.Text("log_file", report.LogFile)
      .Text("log_level", report.LogLevel)
      .Int("log_size", report.LogSize)
      .Int("log_count", report.LogCount)
      .Done();
}

Result<void> ApplyYaml(Fields& f, kit::tracing::Config& tracing) {
  return f.Bool("enable", tracing.Enable)
      .Text("service_name", tracing.ServiceName)
      .Record("report_log", tracing.ReportLog, kSection)
      .Done();
}

Result<void> ApplyYaml(Fields& f, internal::download::DownloadConfig& download) {
  return f.Text("download_dir", download.download_dir)
      .Int("download_max_threads", download.download_max_threads)
      .Text("download_url_prefix", download.download_url_prefix)
      .Text("components_layout_uri_prefix", download.components_layout_uri_prefix)
      .Done();
}

Result<void> ApplyYaml(Fields& f, internal::cmdb::CmdbClientConfig& cmdb) {
  return f.Text("access_key", cmdb.access_key)
      .Text("secret_key", cmdb.secret_key)
      .Text("host", cmdb.host)
      .Text("gateway_host", cmdb.gateway_host)
      .Done();
}

Result<void> ApplyYaml(Fields& f, creator::Config& creator) {
  return f.Text("offline_pkg_path", creator.offline_pkg_path)
      .Text("offline_tmp", creator.offline_tmp)
      .Int("parallelism", creator.parallelism)
      .Int("check_online_timeout", creator.check_online_timeout)
      .Text("check_addr", creator.check_addr)
      .Done();
}

Result<void> ApplyYaml(Fields& f, internal::storage::FileStorageConfig& storage) {
  return f.Text("data_path", storage.data_path).Done();
}

// First pass: decode every section into its record; Fields holds the first error until Done
// reports it.
Result<void> ApplyYaml(Fields& f, Config& config) {
  f.Record("service", config.service, kSection)
      .Record("log", config.log, kSection)
      .Record("accesslog", config.accesslog, kSection)
      .Record("tracing", config.tracing, kSection)
      .Text("edition", config.edition)
      .Record("path", config.path, kSection)
      .Record("download", config.download, kSection)
      .Record("cmdb", config.cmdb, kSection)
      .Record("creator", config.creator, kSection)
      .Record("file_storage", config.file_storage, kSection)
      .BoolMap("enable_features", config.enable_features);
  // Presence is recorded only once decoding has succeeded.
  if (auto ok = f.Done(); !ok) return ok;
  for (std::string_view name : kAllSections) {
    std::string key(name);
    f.With(key.c_str(), [&](const YAML::Node& value, const std::string&) -> Result<void> {
      // A section written with a null value counts as not given, so it fails the required-section
      // check the same way an absent one does.
      if (value.IsNull()) config.sections_given.erase(key);
      else config.sections_given.insert(key);
      return {};
    });
  }
  return f.Done();
}

// The checks run in a fixed order and stop at the first failure. For example, a config with every
// required section and a valid path but parallelism 0 yields "invalid config: creator.parallelism:
// 0 is below 1".
Result<void> ValidateConfig(const Config& config) {
  for (std::string_view name : kRequiredSections)
    if (!config.sections_given.contains(std::string(name)))
      return std::unexpected(Invalid(std::string(name) + ": missing section"));
  if (auto ok = internal::deliver::deploy::worker::ValidatePathConfig(config.path, "path"); !ok)
    return std::unexpected(Invalid(ok.error().Text()));
  if (config.creator.parallelism < 1)
    return std::unexpected(Invalid("creator.parallelism: " + std::to_string(config.creator.parallelism) +
                                   " is below 1"));
  return {};
}

Result<Config> LoadConfigFrom(const std::string& confDir) {
  Config config;
  // The default file is listed before the local one, and the loader receives them in that order.
  const std::vector<std::string> files = {confDir + "/" + std::string(kDefaultConfigFile),
                                          confDir + "/" + std::string(kLocalConfigFile)};
  auto loaded = kit::config::LoadYamlConfig(config, files);
  if (!loaded) return std::unexpected(loaded.error());
  // Validation runs on the combined result of both files, not on each file alone.
  if (auto ok = ValidateConfig(config); !ok) return std::unexpected(ok.error());
  // The loader skips a missing file and fails on one it cannot read.
  for (const std::string& file : files) {
    // The list holds only the files that exist when this check runs, each path cleaned; it feeds
    // the start line.
    if (::access(file.c_str(), F_OK) == 0) config.files_read.push_back(kit::path::Clean(file));
  }
  return config;
}

// A relative program directory is anchored to the current directory. For example, argv0
// "bin/merixd" run from /opt/app gives "/opt/app/bin/../conf".
Result<std::string> ConfDirOfProgram(std::string_view argv0) {
  std::string dir = kit::path::Dir(argv0);
  if (!dir.starts_with("/")) {
    char cwd[PATH_MAX];
    // Without the current directory, a relative program path cannot be resolved, so the load
    // fails.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(kit::fsx::PosixError("getcwd", ".", errno));
    dir = kit::path::Join({cwd, dir});
  }
  // The ".." is left in the path as it is, not resolved.
  return dir + "/../conf";
}

Result<Config> LoadConfig(std::string_view argv0) {
  auto confDir = ConfDirOfProgram(argv0);
  if (!confDir) return std::unexpected(confDir.error());
  return LoadConfigFrom(*confDir);
}

}  // namespace cmd::merixd
