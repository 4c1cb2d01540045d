#pragma once
// The logger of a request (or of a kestrav build) travels in its context.

#include <string>
#include <utility>

#include "kit/ctx/context.h"
#include "slog/logger.h"

namespace slog::context {

// A child context that carries the logger.
kit::ctx::Context WithLogger(const kit::ctx::Context& ctx, LoggerPtr logger);

// The nearest logger stored in the context; throws PanicError
// "no logger in context" when there is none.
LoggerPtr MustGetLogger(const kit::ctx::Context& ctx);

// The nearest logger stored in the context; `fallback` when there is none,
// and a logger that drops everything when `fallback` is null too. Never null.
LoggerPtr LoggerOr(const kit::ctx::Context& ctx, const LoggerPtr& fallback);

// The logger extended with the pair, and a child context carrying it.
std::pair<LoggerPtr, kit::ctx::Context> WithField(const kit::ctx::Context& ctx, const LoggerPtr& logger,
                                                  std::string key, nlohmann::ordered_json value);

}  // namespace slog::context
