/*
 * Keeps a logger in the context under one private key that only Find reads. MustGetLogger and
 * LoggerOr differ only in what they do when Find returns null. WithField both extends a logger and
 * stores the result.
 */
#include "slog/context/context.h"

namespace slog::context {
namespace {
constexpr std::string_view kLoggerKey = "slog.context.logger";

// The nearest logger stored in the context; null when there is none.
LoggerPtr Find(const kit::ctx::Context& ctx) {
  const LoggerPtr* logger = ctx.ValueAs<LoggerPtr>(kLoggerKey);
  return logger == nullptr ? nullptr : *logger;
}
}  // namespace

kit::ctx::Context WithLogger(const kit::ctx::Context& ctx, LoggerPtr logger) {
  return ctx.WithValue(std::string(kLoggerKey), std::move(logger));
}

LoggerPtr MustGetLogger(const kit::ctx::Context& ctx) {
  LoggerPtr logger = Find(ctx);
  if (logger == nullptr) throw PanicError("no logger in context");
  return logger;
}

LoggerPtr LoggerOr(const kit::ctx::Context& ctx, const LoggerPtr& fallback) {
  // A stored logger wins even when a fallback is given.
  if (LoggerPtr logger = Find(ctx)) return logger;
  // Without a fallback, each call makes a new do-nothing logger.
  return fallback ? fallback : NewNop();
}

std::pair<LoggerPtr, kit::ctx::Context> WithField(const kit::ctx::Context& ctx, const LoggerPtr& logger,
                                                  std::string key, nlohmann::ordered_json value) {
  // `logger` is dereferenced unchecked, so it must not be null; the caller gets the same pointer
  // that the child context stores and can log with it without a lookup.
  LoggerPtr extended = logger->WithField(std::move(key), std::move(value));
  return {extended, WithLogger(ctx, extended)};
}

}  // namespace slog::context
