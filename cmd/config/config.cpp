/*
 * Loads the service configuration from two YAML files through kit::config and checks it. Each
 * section has an ApplyYaml overload that binds keys to fields on a Fields chain and ends with
 * Done(). LoadConfigFrom decodes the default file and then the local file into one Config, so the
 * later file overrides the earlier, and collects warnings for unknown sections and keys. After
 * both files it runs ValidateConfig and warns when the local file is readable by others. The
 * top-level ApplyYaml also records which sections were given, and ValidateConfig requires some of
 * them. The Check* functions are separate start-up checks, outside the load, that fail with
 * "invalid config: ..." texts.
 */
#include "cmd/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/edition/edition.h"
#include "internal/extends/extends.h"
#include "kit/config/config.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace cmd::config {

using kit::config::Fields;
using kit::gerr::Result;

namespace {

// Sections without which the service cannot start.
constexpr std::string_view kRequiredSections[] = {"log", "path", "download", "creator", "file_storage"};
// Every top-level key the document may hold. The unknown-section warning spells these names out in
// its own text, and the top-level ApplyYaml binds each of them, so all three places change
// together.
constexpr std::string_view kAllSections[] = {"service",  "log",  "accesslog", "tracing",      "edition",        "path",
                                             "download", "cmdb", "creator",   "file_storage", "enable_features"};

// Decodes any section record through the overloads of its own namespace.
constexpr auto kSection = [](Fields& child, auto& rec) { return ApplyYaml(child, rec); };

// Reads the key as text and rejects any text ParseLevel does not accept, naming the key. The text
// itself is stored, not the parsed level, and `out` is left as it was on failure.
Result<void> ParseLevelAt(const YAML::Node& value, const std::string& key, std::string& out) {
  auto text = kit::config::ToText(value, key);
  if (!text) return std::unexpected(text.error());
  if (auto level = slog::corelog::ParseLevel(*text); !level) return kit::gerr::Wrapped(key, level.error());
  out = std::move(*text);
  return {};
}

// Gives every validation failure the same "invalid config: " prefix.
kit::gerr::Error Invalid(const std::string& problem) { return kit::gerr::Error("invalid config: " + problem); }

bool KnownSection(std::string_view name) {
  return std::find(std::begin(kAllSections), std::end(kAllSections), name) != std::end(kAllSections);
}

// The document's top-level keys that name no section.
void WarnUnknownSections(const YAML::Node& document, const std::string& path, Config& config) {
  // A document that is not a map, such as a bare scalar, yields no section warnings.
  if (!document.IsMap()) return;
  for (const auto& entry : document) {
    // A non-scalar key can never match a section name, so it is always warned about under this
    // placeholder.
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "(not a name)";
    if (KnownSection(key)) continue;
    config.warnings.push_back(fmt::format(
        "{}: unknown section \"{}\" ignored; the sections are service, log, accesslog, tracing, edition, path, "
        "download, cmdb, creator, file_storage and enable_features",
        kit::path::Clean(path), key));
  }
}

// Keys inside a known section that no setting reads (a misspelling such as
// `prot:` would otherwise leave the default in place silently). Keys of an
// unknown section are not listed: the section's own warning covers them.
void WarnUnknownKeys(const std::vector<kit::config::UnknownKey>& unknown, const std::string& path, Config& config) {
  for (const kit::config::UnknownKey& key : unknown) {
    if (key.record.empty()) continue;
    // The wording follows the count of known keys. With one it reads "the key of R is K", with
    // several "the keys of R are ..." joined by ListInWords.
    config.warnings.push_back(fmt::format("{}: unknown key \"{}\" ignored; the {} of {} {} {}", kit::path::Clean(path),
                                          key.path, key.known.size() == 1 ? "key" : "keys", key.record,
                                          key.known.size() == 1 ? "is" : "are",
                                          internal::extends::ListInWords(key.known)));
  }
}

// Whether the document sets cmdb.secret_key to a text.
bool HoldsSecretKey(const YAML::Node& document) {
  // A missing or non-map cmdb, or a secret_key that is empty or not a scalar, counts as no key.
  if (!document.IsMap()) return false;
  const YAML::Node cmdb = document["cmdb"];
  if (!cmdb.IsDefined() || !cmdb.IsMap()) return false;
  const YAML::Node secret = cmdb["secret_key"];
  return secret.IsDefined() && secret.IsScalar() && !secret.Scalar().empty();
}

// conf.yaml is where the repository's secret key goes: nobody but its owner
// reads it.
void WarnReadableByOthers(const std::string& path, bool holdsSecretKey, Config& config) {
  struct stat st {};
  // A file that cannot be stat'ed, such as a missing conf.yaml, gives no warning. Only the
  // group-read or other-read bit triggers one.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  const std::string file = kit::path::Clean(path);
  const std::string why =
      holdsSecretKey ? " and holds the repository's secret key" : "; it is the file for the repository's secret key";
  // The mode is masked to its permission bits, so a typical world-readable file shows as 0644.
  config.warnings.push_back(fmt::format("{} can be read by group or others (mode {:04o}){}: chmod 600 {}", file,
                                        st.st_mode & 07777, why, file));
}

// Relative paths of the configuration count from the working directory:
// started elsewhere, the service would make data/ and logs/ there.
void WarnWorkingDirectoryElsewhere(const std::string& confDir, Config& config) {
  std::error_code ec;
  // canonical resolves symlinks and fails when the root does not exist, in which case nothing is
  // warned.
  const std::filesystem::path root = std::filesystem::canonical(confDir + "/..", ec);
  if (ec) return;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // equivalent compares file identity, so a different spelling of the same directory passes. An
  // error from either call also skips the warning.
  if (ec || std::filesystem::equivalent(cwd, root, ec) || ec) return;
  config.warnings.push_back(fmt::format(
      "the working directory {} is not the root {} whose conf/ was read: the relative paths of the configuration "
      "(data/, logs/, static/, ...) count from the working directory; start merixd from {}",
      cwd.string(), root.string(), root.string()));
}

// What a missing directory a run reads from says: its setting, the path, and
// where a relative path counts from.
std::string MissingDirText(std::string_view key, const std::string& dir, const std::string& problem) {
  std::string text = fmt::format("{}: {}: {}", key, dir, problem);
  // Only paths starting with "/" are absolute. Any other path gets the working directory appended
  // so the message shows where it was looked up.
  if (!dir.starts_with("/")) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) text += " (relative to the working directory " + cwd.string() + ")";
  }
  return text;
}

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

// The level goes through ParseLevelAt so a bad level fails with its key. logfile is a nested
// record decoded by the rotating-file overload above.
Result<void> ApplyYaml(Fields& f, slog::corelog::LogConfig& log) {
  return f
      .With("level",
            [&](const YAML::Node& value, const std::string& key) { return ParseLevelAt(value, key, log.level); })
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

// Runs in two rounds on the same Fields: first the settings, then one With per section name to
// record which sections the document gave.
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
  // The presence round runs only when every setting decoded.
  if (auto ok = f.Done(); !ok) return ok;
  // Covers all of kAllSections, including edition and enable_features, although ValidateConfig
  // checks only kRequiredSections.
  for (std::string_view name : kAllSections) {
    std::string key(name);
    f.With(key.c_str(), [&](const YAML::Node& value, const std::string&) -> Result<void> {
      // A later file that writes a section as null (`creator: ~`) removes the section given by an
      // earlier file, so the section counts as missing.
      if (value.IsNull())
        config.sections_given.erase(key);
      else
        config.sections_given.insert(key);
      return {};
    });
  }
  return f.Done();
}

// Runs only after both files, so a required section may come from either one. The checks run in
// order and the first failure is returned, e.g. parallelism 0 gives "invalid config:
// creator.parallelism: 0 is below 1".
Result<void> ValidateConfig(const Config& config) {
  for (std::string_view name : kRequiredSections)
    if (!config.sections_given.contains(std::string(name)))
      return std::unexpected(Invalid(std::string(name) + ": missing section"));
  if (auto ok = internal::deliver::deploy::worker::ValidatePathConfig(config.path, "path"); !ok)
    return std::unexpected(Invalid(ok.error().Text()));
  if (config.creator.parallelism < 1)
    return std::unexpected(
        Invalid("creator.parallelism: " + std::to_string(config.creator.parallelism) + " is below 1"));
  return {};
}

bool IsShippedEdition(const std::string& edition) {
  return edition == internal::edition::kPlenar || edition == internal::edition::kKavro;
}

Result<void> CheckEdition(const Config& config) {
  // Each shipped edition has its resource limits (checked with the other
  // settings); any other name would fail later at the repository.
  if (IsShippedEdition(config.edition)) return {};
  // An empty edition reads "edition: empty; the editions are ...", any other name reads "no such
  // edition "x"".
  const std::string what = config.edition.empty() ? "empty" : "no such edition \"" + config.edition + "\"";
  return std::unexpected(Invalid("edition: " + what + "; the editions are " + std::string(internal::edition::kPlenar) +
                                 " and " + std::string(internal::edition::kKavro)));
}

Result<void> CheckServicePort(const Config& config) {
  // Both bounds are inclusive: 1 and 65535 pass, while 0 and 65536 fail.
  if (config.service.port >= 1 && config.service.port <= 65535) return {};
  return std::unexpected(
      Invalid("service.port: " + std::to_string(config.service.port) + " is not a port from 1 to 65535"));
}

Result<void> CheckWorkDirs(const Config& config) {
  // Each entry holds the setting's key, a pointer to its value, and the use appended to the error.
  const std::tuple<std::string_view, const std::string*, std::string_view> dirs[] = {
      {"path.static_dir", &config.path.StaticDir, "a run replaces the package groups in it"},
      {"download.download_dir", &config.download.download_dir, "packages are downloaded into it and moved out"},
  };
  for (const auto& [key, value, use] : dirs) {
    // Stops at the first directory that fails, with static_dir checked before download_dir.
    if (auto safe = kit::fsx::CheckRemovableDir(*value); !safe) {
      return std::unexpected(Invalid(fmt::format("{}: {}; {}", key, safe.error().Text(), use)));
    }
  }
  return {};
}

Result<void> CheckSourceDirs(const Config& config) {
  const std::pair<std::string_view, const std::string*> dirs[] = {
      {"path.conf_dir", &config.path.ConfDir},
      {"path.scripts_dir", &config.path.ScriptsDir},
      {"path.tools_dir", &config.path.ToolsDir},
      {"path.static_dir", &config.path.StaticDir},
  };
  for (const auto& [key, dir] : dirs) {
    struct stat st {};
    // stat follows symlinks, so a link to a directory passes. errno is read right after the failed
    // call for the message.
    if (::stat(dir->c_str(), &st) != 0) {
      return std::unexpected(Invalid(MissingDirText(key, *dir, std::strerror(errno))));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Invalid(MissingDirText(key, *dir, "not a directory")));
  }
  return {};
}

Result<Config> LoadConfigFrom(const std::string& confDir) {
  Config config;
  // Kept as a string so the callback can recognise the local file by plain comparison with the
  // path the loader passes back.
  const std::string local = confDir + "/" + std::string(kLocalConfigFile);
  bool localHoldsSecretKey = false;
  auto loaded = kit::config::LoadYamlFiles(
      {confDir + "/" + std::string(kDefaultConfigFile), local},
      kit::config::ApplyFileDocument([&](const YAML::Node& document, const std::string& path) -> Result<void> {
        // Both documents decode into the same Config, which is how keys of the later file override
        // the earlier.
        auto unknown = kit::config::DecodeYamlListingUnknown(document, config);
        if (!unknown) return std::unexpected(unknown.error());
        config.files_read.push_back(kit::path::Clean(path));
        WarnUnknownSections(document, path, config);
        WarnUnknownKeys(*unknown, path, config);
        // Only a document read from the local path sets the flag used by the permission warning.
        if (path == local) localHoldsSecretKey = HoldsSecretKey(document);
        return {};
      }));
  if (!loaded) return std::unexpected(loaded.error());
  if (auto ok = ValidateConfig(config); !ok) return std::unexpected(ok.error());
  // Reached only when the load and validation succeeded, so a failed load carries no warnings.
  WarnReadableByOthers(local, localHoldsSecretKey, config);
  return config;
}

// For argv0 "bin/merixd" run from /opt/x, the dir "bin" is joined with the working directory to
// give "/opt/x/bin", and the result is "/opt/x/bin/../conf", left uncleaned.
Result<std::string> ConfDirOfProgram(std::string_view argv0) {
  std::string dir = kit::path::Dir(argv0);
  if (!dir.starts_with("/")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(kit::fsx::PosixError("getcwd", ".", errno));
    dir = kit::path::Join({cwd, dir});
  }
  return dir + "/../conf";
}

Result<Config> LoadConfig(std::string_view argv0) {
  auto confDir = ConfDirOfProgram(argv0);
  if (!confDir) return std::unexpected(confDir.error());
  auto config = LoadConfigFrom(*confDir);
  // The working-directory warning is added only to a successful load.
  if (config) WarnWorkingDirectoryElsewhere(*confDir, *config);
  return config;
}

}  // namespace cmd::config
