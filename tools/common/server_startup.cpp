/*
 * Builds the application, access and trace logging under the work directory and hands them, with
 * the tracer and recovery sink, to the shared middleware wiring. It then binds and serves in two
 * steps, so the port can be printed between binding and the blocking listen call.
 */
#include "tools/common/server_startup.h"

#include <iostream>
#include <memory>
#include <utility>

#include "cmd/wiring/middleware_chain.h"
#include "kit/rotating/rotating_file.h"
#include "kit/tracing/writer_reporter.h"
#include "slog/corelog/corelog.h"

namespace tools::common {

slog::LoggerPtr UseMerixdChain(kit::http::Engine& engine, const std::string& work_dir, const std::string& endpoint,
                               kit::http::ReportSink recovery) {
  kit::rotating::Config access;
  access.filename = work_dir + "/access.log";
  slog::corelog::LogConfig log;
  log.level = "info";
  log.logfile.filename = work_dir + "/app.log";
  // The logger is dereferenced for both the wiring and the return value, so this one logger serves
  // the middleware and the caller.
  auto logger = slog::corelog::SetupLogging(log);
  auto writer = std::make_shared<kit::tracing::RotatingFileWriter>(
      kit::tracing::TraceFileConfig({work_dir + "/trace.log", "", 0, 0}), kit::rotating::kLineBuffered);
  auto tracer =
      kit::tracing::MustNewTracer(std::make_shared<kit::tracing::WriterReporter>(writer, true), "merixd", endpoint);

  // Must run before any route is registered by the caller, so that every handler sits behind the
  // chain.
  cmd::wiring::UseMiddlewares(engine, access, *logger, tracer, std::move(recovery));
  return *logger;
}

int ServeOnFreeLoopbackPort(kit::http::Engine& engine) {
  auto port = engine.BindToAnyPort("127.0.0.1");
  if (!port) {
    std::cerr << port.error().Text() << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading the first line gets the port before ListenAfterBind
  // blocks.
  std::cout << *port << std::endl;
  auto served = engine.ListenAfterBind();
  if (!served) std::cerr << served.error().Text() << "\n";
  // A listen failure prints its reason above and maps to status 1; a normal end of serving gives
  // 0.
  return served ? 0 : 1;
}

}  // namespace tools::common
