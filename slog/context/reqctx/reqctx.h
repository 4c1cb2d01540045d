#pragma once
// Per-request logger: every request gets its own identifier, and its context
// carries the base logger extended with the field "requestId".
//
// Framework-neutral: the HTTP layer calls Middleware's handler with the
// request's context and the rest of its chain.

#include <functional>
#include <string>

#include "kit/ctx/context.h"
#include "slog/logger.h"

namespace slog::context::reqctx {

// Makes one request identifier.
using UniqueIdFunc = std::function<std::string()>;

// A fresh version-4 UUID's 16 bytes in URL-safe Base64 without padding: 22
// characters of letters, digits, '-' and '_'.
std::string RequestID();

// What the middleware does for one request: draws the identifier once and
// returns the child context carrying `base` + ("requestId", id) as its logger
// and the identifier itself. `base` is not changed.
kit::ctx::Context WithRequest(const kit::ctx::Context& request_ctx, const LoggerPtr& base, const UniqueIdFunc& id);

using Next = std::function<void(const kit::ctx::Context&)>;
using Handler = std::function<void(const kit::ctx::Context& request_ctx, const Next& next)>;

// The middleware: WithRequest, then the rest of the chain with the new context.
Handler Middleware(LoggerPtr base, UniqueIdFunc id);

// The identifier stored by the middleware, or null.
const std::string* RequestIdFrom(const kit::ctx::Context& ctx);

}  // namespace slog::context::reqctx
