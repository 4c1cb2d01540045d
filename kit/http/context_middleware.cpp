/*
 * Adapts a context-only handler into a middleware: the context it hands on replaces the exchange's
 * for the rest of the chain.
 */
#include "kit/http/context_middleware.h"

#include <utility>

namespace kit::http {

Middleware ContextMiddleware(ContextHandler handler) {
  return [handler = std::move(handler)](Exchange& ex, const Next& next) {
    handler(ex.ctx, [&](const kit::ctx::Context& ctx) {
      ex.ctx = ctx;
      next(ex);
    });
  };
}

}  // namespace kit::http
