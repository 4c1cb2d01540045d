/*
 * Holds the steps of kestrav's start-up that decide something. The command line is parsed with
 * CLI11 into BuilderOptions, or into an Exit carrying status and text. The program's root is
 * derived from its path. The feedback file is read into an org, a count of distinct host IPs and
 * one package per component. The edition maps to an installation cluster size, and the repository
 * settings are checked for empty values. The functions share no state; each returns its value or
 * an error for the caller to act on.
 */
#include "cmd/kestrav/kestrav.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <set>
#include <vector>

#include "feedback/message/feedback_file.h"
#include "internal/edition/edition.h"
#include "kit/fsx/fsx.h"
#include "kit/protobuf/protostruct/protostruct.h"

namespace cmd::kestrav {

namespace fs = std::filesystem;
using kit::gerr::Fail;
using kit::gerr::Result;

std::variant<BuilderOptions, Exit> loadOptions(int argc, const char* const* argv, bool windowsStyle) {
  CLI::App app;
  // The program's file name appears in help and usage text, with "kestrav" when there is no
  // argv[0].
  app.name(argc > 0 ? fs::path(argv[0]).filename().string() : "kestrav");
  app.set_help_flag("-h,-?,--help", "Print this help message and exit");
  BuilderOptions options;
  app.add_option("-f,--feedbackPath", options.FeedbackPath, kFeedbackHelp);
  // An empty group hides the option from the help text.
  app.add_flag("--_private_option_install", options.IsInstall)->group("");
  // Positional arguments are accepted and ignored (allow_extras would also
  // let unknown options through).
  std::vector<std::string> ignored;
  // Collects positional arguments so they are not parse errors, while unknown options still fail.
  app.add_option("ignored", ignored)->group("");
  if (windowsStyle) app.allow_windows_style_options();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // In CLI11, CallForHelp derives from ParseError, so it must be caught first or help would exit
    // with status 2.
    return Exit{.status = 0, .out = app.help()};
  } catch (const CLI::ParseError& e) {
    return Exit{.status = 2, .err = std::string(e.what()) + "\n"};
  }

  auto stop = [](std::string msg) { return Exit{.status = 1, .err = std::move(msg), .dated = true}; };
  // Exactly one of the two must hold: the install flag, or a feedback path for an upgrade.
  if (!options.IsInstall && options.FeedbackPath.empty()) {
    return stop("feedbackPath option must be set if you want to build upgrade package");
  }
  if (options.IsInstall && !options.FeedbackPath.empty()) {
    return stop("feedbackPath option must not be set if you want to build install package");
  }
  if (!options.FeedbackPath.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(options.FeedbackPath, ec);
    if (ec) {
      return stop(fmt::format("get abs path of feedback path({}) error, err={}", options.FeedbackPath, ec.message()));
    }
    // lexically_normal removes "." and ".." parts, so "./a/../fb.json" run from /home/u becomes
    // "/home/u/fb.json".
    options.FeedbackPath = abs.lexically_normal().string();
  }
  return options;
}

std::string RootOf(const std::string& executablePath) {
  // Two parent_path steps drop the file name and its directory: "/opt/k/bin/kestrav" gives
  // "/opt/k", and a bare "kestrav" gives "".
  return fs::path(executablePath).parent_path().parent_path().string();
}

namespace {

// The text member `key` of one detail.
Result<std::string> Text(const nlohmann::json& detail, const std::string& id, const char* key) {
  auto it = detail.find(key);
  // A missing member and a non-string member give the same error, naming the detail's id and the
  // key.
  if (it == detail.end() || !it->is_string()) {
    return Fail(fmt::format("details[{}]: \"{}\" is not a text", id, key));
  }
  return it->get<std::string>();
}

}  // namespace

Result<Feedback> getFeedback(const std::string& path, std::ostream& err) {
  Feedback out;
  // An empty path means an installation and returns the defaults: org 0, no hosts, no packages.
  if (path.empty()) return out;
  auto text = kit::fsx::ReadFile(path);
  if (!text) {
    err << "get feedback error, err=" << text.error().Text() << "\n";
    return Fail(text.error());
  }
  // Writes the line to `err` and returns the same error, so each format failure is reported once.
  auto formatError = [&](const kit::gerr::Error& e) {
    err << "feedback format error, err=" << e.Text() << "\n";
    return Fail(e);
  };
  auto event = feedback::message::DecodeFeedback(*text);
  if (!event) return formatError(event.error());
  if (event->org() < 0) {
    return formatError(kit::gerr::Error(fmt::format("org {} is negative", event->org())));
  }
  out.org = event->org();
  const nlohmann::json details =
      event->has_details() ? kit::protobuf::protostruct::DecodeToMap(&event->details()) : nlohmann::json::object();
  std::set<std::string> hosts;
  // A JSON object iterates its ids in sorted order, and that order decides which detail is seen
  // first for each component.
  for (const auto& [id, detail] : details.items()) {
    if (!detail.is_object()) return formatError(kit::gerr::Error(fmt::format("details[{}] is not an object", id)));
    auto component = Text(detail, id, "component");
    if (!component) return formatError(component.error());
    auto version = Text(detail, id, "fromVersion");
    if (!version) return formatError(version.error());
    auto ip = Text(detail, id, "ip");
    if (!ip) return formatError(ip.error());
    // Only the first detail for a component adds a package with its fromVersion. Later details of
    // that component contribute only their ip.
    if (!out.installed.HasPkg(*component)) {
      auto pkg = std::make_shared<internal::deliver::deploy::worker::Package>();
      pkg->Name = *component;
      pkg->Version = *version;
      out.installed.push_back(std::move(pkg));
    }
    hosts.insert(*ip);
  }
  // The set removes duplicates: three details on two IPs give hostCount 2.
  out.hostCount = static_cast<int>(hosts.size());
  return out;
}

std::optional<int> InstallClusterSize(const std::string& edition) {
  if (edition == internal::edition::kPlenar) return 7;
  if (edition == internal::edition::kKavro) return 1;
  return std::nullopt;
}

Result<void> CheckRepositorySettings(const cmd::config::Config& config) {
  const std::pair<const char*, const std::string*> needed[] = {
      {"cmdb.host", &config.cmdb.host},
      {"cmdb.access_key", &config.cmdb.access_key},
      {"cmdb.secret_key", &config.cmdb.secret_key},
      {"creator.check_addr", &config.creator.check_addr},
      {"download.download_url_prefix", &config.download.download_url_prefix},
  };
  for (const auto& [key, value] : needed) {
    // Checks in the listed order and reports the first empty setting.
    if (value->empty()) return Fail(fmt::format("{} is empty in conf/conf.yaml", key));
  }
  return {};
}

}  // namespace cmd::kestrav
