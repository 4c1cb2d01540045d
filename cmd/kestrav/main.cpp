// kestrav: builds one offline package (installation or upgrade) from the
// release repository, on a machine that is online, for merixd to take in on
// one that is not.
//
//   kestrav -f feedback.json              an upgrade package for the platform the feedback describes
//   kestrav --_private_option_install     an installation package
//
// The program works in its root, the parent of the directory holding it, and
// reads ROOT/conf/conf.default.yaml and ROOT/conf/conf.yaml.

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "cmd/config/config.h"
#include "cmd/kestrav/kestrav.h"
#include "cmd/kestrav/platform.h"
#include "cmd/wiring/wiring.h"
#include "creator/offline_intake.h"
#include "internal/edition/edition.h"
#include "internal/pkgbuilder/pkgbuilder.h"
#include "slog/context/context.h"
#include "slog/corelog/corelog.h"

namespace {

namespace fs = std::filesystem;
namespace kestrav = cmd::kestrav;

// A fatal stop: one dated line on standard error and status 1 at once. No
// logger flush and no destructors: download tasks may still be running.
[[noreturn]] void Stop(const std::string& msg) {
  std::string line = internal::pkgbuilder::DatedLine(msg) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void Exit(int status, const std::string& err) {
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(status);
}

// The options (a relative feedback path counts from the start directory); help
// and usage errors end the program here.
kestrav::BuilderOptions OptionsOrExit(int argc, char** argv) {
  auto loaded = kestrav::loadOptions(argc, argv, kestrav::platform::WindowsStyleOptions());
  if (auto* exit = std::get_if<kestrav::Exit>(&loaded)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    if (exit->dated) Stop(exit->err);
    Exit(exit->status, exit->err);
  }
  return std::get<kestrav::BuilderOptions>(loaded);
}

// The root, the parent of the program's directory, becomes the working
// directory.
void EnterRoot() {
  auto exe = kestrav::platform::ExecutablePath();
  if (!exe) Exit(2, exe.error().Text() + "\n");
  const std::string root = kestrav::RootOf(*exe);
  std::error_code ec;
  fs::current_path(root, ec);
  if (ec) Exit(2, "chdir " + root + ": " + ec.message() + "\n");
}

// The configuration, with the start-up checks of the directories an intake
// removes, the working directories, the repository settings and the edition.
cmd::config::Config ReadConfig() {
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) Stop("main: loadConfig(): getwd: " + ec.message());
  auto config = cmd::config::LoadConfigFrom((wd / "conf").string());
  if (!config) Stop("main: loadConfig(): " + config.error().Text());
  if (auto ok = creator::CheckOfflineDirs(config->creator, config->path.StaticDir); !ok) {
    Stop("main: loadConfig(): " + ok.error().Text());
  }
  if (auto ok = cmd::config::CheckWorkDirs(*config); !ok) Stop("main: loadConfig(): " + ok.error().Text());
  if (auto ok = kestrav::CheckRepositorySettings(*config); !ok) Stop("main: loadConfig(): " + ok.error().Text());
  // An edition that is not shipped is refused before anything is built, with
  // the words and status an installation build gives it (ClusterSize below).
  if (!cmd::config::IsShippedEdition(config->edition)) Exit(2, "no such edition " + config->edition + "\n");
  return std::move(*config);
}

// Logging (the configuration's warnings go to standard error and to the log),
// data directory, the HTTP library.
slog::LoggerPtr SetUp(const cmd::config::Config& config) {
  for (const std::string& warning : config.warnings) {
    std::string line = internal::pkgbuilder::DatedLine("warning: " + warning) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  auto logger = slog::corelog::SetupLogging(config.log);
  if (!logger) Stop("main: setup logging: " + logger.error().Text());
  for (const std::string& warning : config.warnings) (*logger)->Warn(warning);
  if (auto ok = config.path.MakeDirs(); !ok) Stop("main: make dirs failed: " + ok.error().Text());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return *logger;
}

// The feedback file, and its organisation stored.
kestrav::Feedback ReadFeedback(const kestrav::BuilderOptions& options, internal::storage::IStorage& storage) {
  auto feedback = kestrav::getFeedback(options.FeedbackPath, std::cerr);
  if (!feedback) Stop("build pkg error: " + feedback.error().Text());
  if (feedback->org != 0) (void)storage.SetOrg(feedback->org);
  return std::move(*feedback);
}

// The cluster size: the edition's for an installation, the feedback's
// host count for an upgrade.
int ClusterSize(const kestrav::BuilderOptions& options, const cmd::config::Config& config,
                const kestrav::Feedback& feedback) {
  if (!options.IsInstall) return feedback.hostCount;
  auto size = kestrav::InstallClusterSize(config.edition);
  if (!size) Exit(2, "no such edition " + config.edition + "\n");
  return *size;
}

}  // namespace

int main(int argc, char** argv) {
  kestrav::platform::SetupConsole();
  const kestrav::BuilderOptions options = OptionsOrExit(argc, argv);
  EnterRoot();
  const cmd::config::Config config = ReadConfig();
  const slog::LoggerPtr logger = SetUp(config);

  // The installation service without its HTTP layer, of the configured
  // edition (whatever its value) and with no feature switch on.
  const internal::edition::Edition edition{.CurrentEdition = config.edition, .CurrentFeatures = {}};
  const cmd::wiring::WiredService wired = cmd::wiring::WireService(config, edition, logger);
  const kestrav::Feedback feedback = ReadFeedback(options, *wired.storage);
  const int clusterSize = ClusterSize(options, config, feedback);

  // The build.
  internal::pkgbuilder::PkgBuilder builder(wired.service, logger, config.path, wired.storage, config.cmdb.host);
  auto ctx = slog::context::WithLogger(kit::ctx::Context(), logger);
  auto built = builder.Build(ctx, options.Action(), feedback.installed, clusterSize, feedback.org);
  if (!built) Stop("build pkg error: " + built.error().Text());

  // A normal end: the logger is flushed.
  (void)logger->Flush();
  std::fflush(stderr);
  std::_Exit(0);
}
