#pragma once
// The request-ID middleware of slog/context/reqctx in the engine's shape:
// each request's context gets its own identifier and a logger carrying the
// field "requestId".

#include "kit/http/engine.h"
#include "slog/context/reqctx/reqctx.h"

namespace kit::http {

Middleware RequestID(slog::LoggerPtr base, slog::context::reqctx::UniqueIdFunc id);

}  // namespace kit::http
