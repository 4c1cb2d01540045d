// merixd: the installation service. Start-up, in this order: a lock on the
// working directory (one merixd per root), configuration (found beside the
// program) with every check that can stop the start (the settings, the
// directories a run reads from, the uploads' directory, the tracing endpoint,
// the listening socket), then what it makes and writes: application logger,
// the repair of an offline intake cut short, HTTP engine with its
// middlewares, data directory, the uploads' directory cleared of the uploads
// of a service that was killed, the long-lived objects and the 22 routes, and
// serving on service.ip:port until the listener fails. Once it serves, one
// line on standard output and in the application log says where it listens,
// the working directory, the edition and the configuration files read; it is
// the only line a successful start prints, after the configuration's warnings
// (a misspelt section or key, a conf.yaml others can read, a working
// directory that is not the root), which go to standard error as
// "YYYY/MM/DD hh:mm:ss warning: <text>" (and to the log) once the settings
// are accepted.
//
// A start-up failure writes one line "YYYY/MM/DD hh:mm:ss <message>" to
// standard error (not the application log) and ends the process with status 1.
// Every check comes before anything is created in the working directory
// (logs/, data/) and before the intake's repair: a start that stops changes
// nothing, and a second start from the root of a running merixd touches
// nothing of it.

#include <unistd.h>
#include "kit/clock/local_time.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cmd/config/config.h"
#include "cmd/merixd/workdir_lock.h"
#include "cmd/wiring/middleware_chain.h"
#include "cmd/wiring/wiring.h"
#include "creator/creator_controller.h"
#include "creator/intake_journal.h"
#include "creator/offline_intake.h"
#include "creator/upload.h"
#include "feedback/feedback_controller.h"
#include "feedback/feedback_service.h"
#include "internal/edition/edition.h"
#include "kit/http/engine.h"
#include "kit/rotating/rotating_file.h"
#include "kit/tracing/tracer.h"
#include "kit/tracing/writer_reporter.h"
#include "slog/corelog/corelog.h"

namespace {

// The process's plain line logger: local date and time, a blank, the message.
[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s %s\n", kit::clock::DatedStamp().c_str(), message.c_str());
  std::_Exit(1);
}

// The path the configuration is found from: argv[0] as given when it names a
// directory; started through PATH (no "/"), the program's real path, so that
// the working directory never chooses the configuration.
std::string ProgramPath(std::string_view argv0) {
  if (argv0.find('/') != std::string_view::npos) return std::string(argv0);
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string(argv0);
  return std::string(buf, static_cast<size_t>(n));
}

// What a user needs to see that the service runs: where it listens, the
// directory its relative paths start from, the edition and the files read.
std::string StartLine(const cmd::config::Config& config) {
  char cwd[PATH_MAX];
  std::string line = "merixd listening on " + config.service.ip + ":" + std::to_string(config.service.port) +
                     ", working directory " + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + ", edition " +
                     (config.edition.empty() ? "(none)" : config.edition) + ", configuration";
  for (const std::string& file : config.files_read) line += " " + file;
  return line;
}

bool ValidMode(std::string_view mode) { return mode.empty() || mode == "debug" || mode == "release" || mode == "test"; }

// Relative paths of the configuration count from the working directory: a
// start from a directory that was removed (a shell left in a deleted root)
// says so, instead of failing later at the first file it makes.
void CheckWorkingDirectory() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr || errno != ENOENT) return;
  char link[PATH_MAX];
  std::string was;
  if (ssize_t n = ::readlink("/proc/self/cwd", link, sizeof link - 1); n > 0) was.assign(link, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (was.ends_with(kDeleted)) was.resize(was.size() - kDeleted.size());
  Fatal("main: the working directory " + (was.empty() ? std::string("") : was + " ") +
        "was removed; start merixd from its root");
}

// Each warning once on the terminal, before the start line (the log gets
// them once it exists).
void PrintWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings)
    std::fprintf(stderr, "%s warning: %s\n", kit::clock::DatedStamp().c_str(), warning.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  CheckWorkingDirectory();
  std::error_code cwd_error;
  const std::filesystem::path wd = std::filesystem::current_path(cwd_error);
  if (cwd_error) Fatal("main: working directory: " + cwd_error.message());
  // Held until the process ends: nothing below may touch a root that a
  // running merixd works in.
  auto rootLock = cmd::merixd::WorkDirLock::Take(wd.string());
  if (!rootLock) Fatal("main: " + rootLock.error().Text());

  auto loaded = cmd::config::LoadConfig(ProgramPath(argc > 0 ? argv[0] : ""));
  if (!loaded) Fatal("main: loadConfig(): " + loaded.error().Text());
  const cmd::config::Config& config = *loaded;
  // The offline intake empties these two directories: refuse settings that
  // would make it empty the working directory or the package groups.
  if (auto dirs = creator::CheckOfflineDirs(config.creator, config.path.StaticDir); !dirs) {
    Fatal("main: loadConfig(): " + dirs.error().Text());
  }
  if (auto dirs = cmd::config::CheckWorkDirs(config); !dirs) Fatal("main: loadConfig(): " + dirs.error().Text());
  if (auto edition = cmd::config::CheckEdition(config); !edition)
    Fatal("main: loadConfig(): " + edition.error().Text());
  if (auto port = cmd::config::CheckServicePort(config); !port) Fatal("main: loadConfig(): " + port.error().Text());
  if (!ValidMode(config.service.mode))
    Fatal("main: unknown service.mode \"" + config.service.mode + "\" (want debug, release or test)");
  // The settings are accepted: what in them is likely a mistake is said now,
  // so it stands before a later failure (a start from another directory
  // explains a missing directory below) or the start line.
  PrintWarnings(config.warnings);
  if (auto dirs = cmd::config::CheckSourceDirs(config); !dirs) Fatal("main: loadConfig(): " + dirs.error().Text());
  auto uploadDir = creator::UploadDir();
  if (!uploadDir) Fatal("main: upload directory: " + uploadDir.error().Text());
  // Tracer over the rotating trace file (30 days, gzip, UTC names; opened at
  // the first span).
  auto reporter = std::make_shared<kit::tracing::WriterReporter>(
      std::make_shared<kit::tracing::RotatingFileWriter>(kit::tracing::TraceFileConfig(config.tracing.ReportLog),
                                                         kit::rotating::kLineBuffered),
      config.tracing.Enable);
  auto tracer = kit::tracing::MustNewTracer(reporter, config.tracing.ServiceName,
                                            config.service.ip + ":" + std::to_string(config.service.port));
  // The socket listens from here on; requests wait in its queue until the
  // service serves.
  kit::http::Engine engine;
  if (auto bound = engine.Bind(config.service.ip, config.service.port); !bound) Fatal(bound.error().Text());

  // The edition and its switches, as the configuration gives them (an absent
  // `edition` leaves it empty); every object that reads them gets this value.
  const internal::edition::Edition edition{.CurrentEdition = config.edition, .CurrentFeatures = config.enable_features};
  auto logger = slog::corelog::SetupLogging(config.log);
  if (!logger) Fatal("main: setupLogging(): " + logger.error().Text());
  for (const std::string& warning : config.warnings) (*logger)->Warn(warning);
  // An offline intake that a kill cut short is completed (or, when it had
  // not changed anything yet, undone) before anything reads what it copies;
  // what it left (its unpack area among them) goes.
  if (auto repaired = creator::RepairInterruptedIntake(wd, config.creator.offline_tmp); !repaired) {
    Fatal("main: " + repaired.error().Text());
  } else if (*repaired) {
    (*logger)->Warn(**repaired);
  }

  // Middlewares, outermost first. The access log and the trace file take
  // lines in a buffer written out every 200 ms or 64 KiB (the application log
  // stays unbuffered).
  cmd::wiring::UseMiddlewares(engine, config.accesslog, *logger, tracer);

  // Data directory; the uploads' directory without the files of a
  // service that was killed mid-upload.
  if (auto made = config.path.MakeDirs(); !made) Fatal("main: make dirs failed: " + made.error().Text());
  if (auto removed = creator::RemoveLeftUploads(*uploadDir); !removed) {
    (*logger)->Warnf("upload files left by an earlier run not removed: {}", removed.error().Text());
  } else {
    for (const std::string& path : *removed) (*logger)->Infof("removed {}, left by an earlier run", path);
  }

  // The long-lived objects, each once.
  const cmd::wiring::WiredService wired = cmd::wiring::WireService(config, edition, *logger);
  creator::CreatorController creatorController(*logger, wired.service, *uploadDir);
  creatorController.Register(engine);
  auto feedbackSvc = std::make_shared<feedback::feedbackService>(
      wired.gather, *logger, wired.storage, [runState = wired.runState] { return runState->Info().action; });
  feedback::FeedbackController feedbackController(*logger, feedbackSvc);
  feedbackController.Register(engine);

  // Serve. One line says where and on what.
  const std::string started = StartLine(config);
  std::fprintf(stdout, "%s %s\n", kit::clock::DatedStamp().c_str(), started.c_str());
  std::fflush(stdout);
  (*logger)->Info(started);
  if (auto served = engine.ListenAfterBind(); !served) Fatal(served.error().Text());
  return 0;
}
