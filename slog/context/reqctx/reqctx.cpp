#include "slog/context/reqctx/reqctx.h"

#include <random>

#include <cstdint>
#include <utility>

#include "slog/context/context.h"

namespace slog::context::reqctx {
namespace {

constexpr std::string_view kRequestIdField = "requestId";
// Private to this package, as the logger key is to slog/context.
constexpr std::string_view kRequestIdKey = "slog.context.reqctx.requestId";

std::string Base64UrlNoPadding(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

// A version-4 UUID's bytes, from a generator of the calling thread's own,
// seeded once from the system's randomness with its whole state: an id costs
// no system call and no lock (libuuid asked the kernel for every one).
std::string RequestID() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  unsigned char id[16];
  for (int half = 0; half < 2; ++half) {
    const uint64_t bits = rng();
    for (int i = 0; i < 8; ++i) id[half * 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Base64UrlNoPadding(id, sizeof id);
}

kit::ctx::Context WithRequest(const kit::ctx::Context& request_ctx, const LoggerPtr& base, const UniqueIdFunc& id) {
  std::string request_id = id();
  auto [logger, ctx] = WithField(request_ctx, base, std::string(kRequestIdField), request_id);
  return ctx.WithValue(std::string(kRequestIdKey), std::move(request_id));
}

Handler Middleware(LoggerPtr base, UniqueIdFunc id) {
  return [base = std::move(base), id = std::move(id)](const kit::ctx::Context& request_ctx, const Next& next) {
    next(WithRequest(request_ctx, base, id));
  };
}

const std::string* RequestIdFrom(const kit::ctx::Context& ctx) { return ctx.ValueAs<std::string>(kRequestIdKey); }

}  // namespace slog::context::reqctx
