#pragma once
// Start-up shared by the servers of the benchmarks and the check tools:
// merixd's middleware chain with its logs, and serving on a free loopback
// port that the driving script reads from the server's first line of output.
//
//   kit::http::Engine engine;
//   auto logger = tools::common::UseMerixdChain(engine, work, "127.0.0.1:0");
//   engine.Handle(...);
//   return tools::common::ServeOnFreeLoopbackPort(engine);

#include <string>

#include "kit/http/engine.h"
#include "kit/http/recovery.h"
#include "slog/logger.h"

namespace tools::common {

// merixd's middleware chain on `engine`, installed by the function merixd
// calls (cmd/wiring/middleware_chain.h), with recovery reporting to
// `recovery`. The application log (level info), the access log and the trace
// file (tracing on) are written as merixd writes them, under `work_dir` as
// app.log, access.log and trace.log; the spans name `endpoint` as the
// service's address. Returns the application logger.
slog::LoggerPtr UseMerixdChain(kit::http::Engine& engine, const std::string& work_dir, const std::string& endpoint,
                               kit::http::ReportSink recovery = {});

// Binds a free port of 127.0.0.1, prints it alone on the first line of
// standard output and serves until the process is killed. Returns the
// process's exit status: 1 when it cannot bind or serve (the reason on
// standard error), 0 when serving ends.
int ServeOnFreeLoopbackPort(kit::http::Engine& engine);

}  // namespace tools::common
