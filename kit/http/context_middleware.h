#pragma once
// A middleware written over the request's context alone, in the engine's
// shape. Such a middleware knows nothing of HTTP: it is given the request's
// context and the rest of the chain, and calls the rest with the context it
// makes (a child carrying what it adds): the request-ID middleware of the
// logging layer, which puts a logger carrying the request's identifier in the
// context, is installed through this adapter.
//
//   engine.Use(kit::http::ContextMiddleware(
//       [](const kit::ctx::Context& ctx, const kit::http::ContextNext& next) { next(ctx.WithValue("k", 1)); }));
//
// The adapter holds only `handler`: it is as safe to call from several
// threads at once as `handler` is.

#include <functional>

#include "kit/ctx/context.h"
#include "kit/http/engine.h"

namespace kit::http {

using ContextNext = std::function<void(const kit::ctx::Context&)>;
using ContextHandler = std::function<void(const kit::ctx::Context& request_ctx, const ContextNext& next)>;

// Calls `handler` with the exchange's context; the context `handler` hands on
// becomes the exchange's for the rest of the chain.
Middleware ContextMiddleware(ContextHandler handler);

}  // namespace kit::http
