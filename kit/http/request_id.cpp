/*
 * Wraps the reqctx middleware so that the context it derives for each request replaces ex.ctx
 * before the rest of the chain runs.
 */
#include "kit/http/request_id.h"

#include <utility>

namespace kit::http {

Middleware RequestID(slog::LoggerPtr base, slog::context::reqctx::UniqueIdFunc id) {
  auto inner = slog::context::reqctx::Middleware(std::move(base), std::move(id));
  return [inner = std::move(inner)](Exchange& ex, const Next& next) {
    inner(ex.ctx, [&](const kit::ctx::Context& ctx) {
      ex.ctx = ctx;
      next(ex);
    });
  };
}

}  // namespace kit::http
