#include "slog/context/context.h"

namespace slog::context {
namespace {
constexpr std::string_view kLoggerKey = "slog.context.logger";
}

kit::ctx::Context WithLogger(const kit::ctx::Context& ctx, LoggerPtr logger) {
  return ctx.WithValue(std::string(kLoggerKey), std::move(logger));
}

LoggerPtr MustGetLogger(const kit::ctx::Context& ctx) {
  const LoggerPtr* logger = ctx.ValueAs<LoggerPtr>(kLoggerKey);
  if (logger == nullptr || *logger == nullptr) throw PanicError("no logger in context");
  return *logger;
}

std::pair<LoggerPtr, kit::ctx::Context> WithField(const kit::ctx::Context& ctx, const LoggerPtr& logger,
                                                  std::string key, nlohmann::ordered_json value) {
  LoggerPtr extended = logger->WithField(std::move(key), std::move(value));
  return {extended, WithLogger(ctx, extended)};
}

}  // namespace slog::context
