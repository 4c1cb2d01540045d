/*
 * Installs the shared middleware chain on one engine, one Use call per layer in the order the
 * header documents; the access log gets its own rotating file, owned through the middleware's
 * shared pointer.
 */
#include "cmd/wiring/middleware_chain.h"

#include <utility>

#include "kit/auth/naive/naive.h"
#include "kit/http/access_log.h"
#include "kit/http/context_middleware.h"
#include "kit/http/zipkin.h"
#include "kit/rotating/rotating_file.h"
#include "slog/context/reqctx/reqctx.h"

namespace cmd::wiring {

void UseMiddlewares(kit::http::Engine& engine, const kit::rotating::Config& access_log, const slog::LoggerPtr& logger,
                    std::shared_ptr<kit::tracing::Tracer> tracer, kit::http::ReportSink recovery) {
  engine.Use(kit::http::AccessLog(
      std::make_shared<kit::rotating::RotatingFile>(access_log, nullptr, kit::rotating::kLineBuffered)));
  // The sink and the tracer are moved in, so the caller's copies are consumed.
  engine.Use(kit::http::Recovery(std::move(recovery)));
  engine.Use(kit::http::ContextMiddleware(slog::context::reqctx::Middleware(logger, slog::context::reqctx::RequestID)));
  engine.Use(kit::auth::naive::Middleware());
  engine.Use(kit::http::ZipkinMiddleware(std::move(tracer)));
}

}  // namespace cmd::wiring
