#pragma once
// The whole configuration of merixd (and kestrav, which reads the same
// schema), loaded from "conf.default.yaml" and then "conf.yaml": a key of the
// later file overrides the earlier one, section by section and key by key.
// No key has a built-in default: a key absent from both files is empty,
// false or 0.
//
// Values that would make the service fail later or do nothing fail the load
// with a message naming the key: a log level that is no level, a number that
// does not fit, min_org above max_org, parallelism below 1, a missing
// resource limit for an edition, an edition that is none of the shipped ones,
// a missing required section. What works but is likely a mistake (a top-level
// section or a key of a section that no setting reads, a conf.yaml that
// others can read, for merixd a working directory other than the root whose
// conf/ was read) is collected in `warnings` for the terminal and the
// application log.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "creator/config.h"
#include "internal/cmdb/config.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/download/config.h"
#include "internal/storage/config.h"
#include "kit/config/fields.h"
#include "kit/gerr/error.h"
#include "kit/rotating/config.h"
#include "kit/tracing/config.h"
#include "slog/corelog/config.h"

namespace cmd::config {

struct ServiceConfig {
  std::string ip;    // listen address; also the host of the tracing endpoint
  int port = 0;      // listen port; also where the hosts' worker script calls back
  std::string mode;  // HTTP framework mode: "debug" (also when empty), "release" or "test"
};

struct Config {
  ServiceConfig service;
  slog::corelog::LogConfig log;
  kit::rotating::Config accesslog;
  kit::tracing::Config tracing;
  std::string edition;  // "plenar" or "kavro"; empty stays empty
  internal::deliver::deploy::worker::PathConfig path;
  internal::download::DownloadConfig download;
  internal::cmdb::CmdbClientConfig cmdb;
  creator::Config creator;
  internal::storage::FileStorageConfig file_storage;
  std::map<std::string, bool> enable_features;  // feature switches by name; absent = off

  // The sections the files gave (and did not set back to null).
  std::set<std::string> sections_given;
  // The configuration files that were read, in the order they were read.
  std::vector<std::string> files_read;
  // Lines for the terminal and the application log: settings that were read
  // but are likely mistakes.
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kDefaultConfigFile = "conf.default.yaml";
inline constexpr std::string_view kLocalConfigFile = "conf.yaml";

// Loads confDir/conf.default.yaml and then confDir/conf.yaml (the paths as
// given, not cleaned) and validates the result. Errors are the loader's
// ("config files not found: [...]", "read config file failed: ...",
// "unmarshal failed: ...") or "invalid config: <key>: <problem>".
kit::gerr::Result<Config> LoadConfigFrom(const std::string& confDir);

// merixd's configuration directory: the directory part of the path the
// program was started by (argv[0]), made absolute against the working
// directory, followed by "/../conf". Started as ./bin/merixd from /opt/x it is
// "/opt/x/bin/../conf".
kit::gerr::Result<std::string> ConfDirOfProgram(std::string_view argv0);

// LoadConfigFrom(ConfDirOfProgram(argv0)), warning when the working directory
// is not the root that holds that conf directory.
kit::gerr::Result<Config> LoadConfig(std::string_view argv0);

// The checks across keys and files, run after the last file.
kit::gerr::Result<void> ValidateConfig(const Config& config);

// Whether `edition` is one of the shipped editions (plenar, kavro).
bool IsShippedEdition(const std::string& edition);
// merixd's start-up check of `edition`: "invalid config: edition: no such
// edition "x"; the editions are plenar and kavro". Not part of the load:
// kestrav answers an unknown edition in words and with a status of its own.
kit::gerr::Result<void> CheckEdition(const Config& config);

// merixd's start-up check of `service.port`: a port from 1 to 65535 ("invalid
// config: service.port: 0 is not a port from 1 to 65535"). 0 would listen on
// a port chosen by the system, which the hosts' worker script cannot report
// to. Not part of the load: kestrav listens on nothing.
kit::gerr::Result<void> CheckServicePort(const Config& config);

// The directories a run removes things from, checked against the working
// directory as CheckRemovableDir does (kit/fsx): path.static_dir (a run
// replaces its package groups) and download.download_dir (packages are
// downloaded into it and moved out). "invalid config: <key>: <why>; ...".
kit::gerr::Result<void> CheckWorkDirs(const Config& config);

// merixd's start-up check of the directories a run reads from: path.conf_dir
// (the layouts), path.scripts_dir and path.tools_dir (sent to every host) and
// path.static_dir (the packages and the init bundle's source) must be
// directories: "invalid config: path.static_dir: static: No such file or
// directory (relative to the working directory /home/u)". Otherwise the first
// run would fail at the hosts' submission with a copy error naming no setting.
kit::gerr::Result<void> CheckSourceDirs(const Config& config);

// Decoding of the document and of each section (layering rules of kit/config).
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, Config& config);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, ServiceConfig& service);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, slog::corelog::LogConfig& log);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, kit::rotating::Config& file);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, kit::tracing::Config& tracing);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, kit::tracing::ReportLogConfig& report);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, internal::download::DownloadConfig& download);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, internal::cmdb::CmdbClientConfig& cmdb);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, creator::Config& creator);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, internal::storage::FileStorageConfig& storage);

}  // namespace cmd::config
