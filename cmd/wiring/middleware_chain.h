#pragma once
// merixd's middleware chain, installed by this one function: by merixd's
// start-up and by the stand-in servers of the check tools and the
// benchmarks, so that what they serve is what merixd serves.
//
//   cmd::wiring::UseMiddlewares(engine, config.accesslog, logger, tracer);
//
// Called once per engine before it serves; the middlewares it installs may
// then run on any number of the engine's threads at once.

#include <memory>

#include "kit/http/engine.h"
#include "kit/http/recovery.h"
#include "kit/rotating/config.h"
#include "kit/tracing/tracer.h"
#include "slog/logger.h"

namespace cmd::wiring {

// Installs on `engine`, outermost first: the access log (written to the file
// `access_log` names), recovery (a throw becomes status 500, reported to
// `recovery`, standard error when empty), the request id (each request's
// context gets an identifier and `logger` with the field "requestId"), the
// caller from the ORG and USER headers, and tracing over `tracer`. The
// access log takes lines in a buffer written out every 200 ms or 64 KiB.
void UseMiddlewares(kit::http::Engine& engine, const kit::rotating::Config& access_log, const slog::LoggerPtr& logger,
                    std::shared_ptr<kit::tracing::Tracer> tracer, kit::http::ReportSink recovery = {});

}  // namespace cmd::wiring
