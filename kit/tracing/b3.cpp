/*
 * Validates B3 header values and turns them into a SpanContext. Any broken value yields an empty
 * context, never a partly filled one.
 */
#include "kit/tracing/b3.h"

#include <cstddef>

namespace kit::tracing {
namespace {

// Accepts 1 to 16 hex digits in either case; more than 16 would not fit 64 bits. For example, "fF"
// gives 255.
std::optional<uint64_t> ParseHex64(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = (v << 4) | uint64_t(d);
  }
  return v;
}

// A non-zero 16-digit id.
std::optional<uint64_t> ParseId(const std::string& s) {
  if (s.size() != 16) return std::nullopt;
  auto v = ParseHex64(s);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

bool Present(const std::optional<std::string>& h) { return h && !h->empty(); }

}  // namespace

SpanContext ParseB3(const B3Headers& h) {
  SpanContext ctx;
  if (Present(h.sampled)) {
    const std::string& s = *h.sampled;
    if (s == "1" || s == "true")
      ctx.sampled = true;
    else if (s == "0" || s == "false")
      ctx.sampled = false;
    else
      return {};
  }
  if (Present(h.flags)) {
    // Flags are read after sampled, so debug overrides whatever sampled set.
    if (*h.flags == "1") {
      ctx.debug = true;
      ctx.sampled = true;
    } else if (*h.flags != "0") {
      return {};
    }
  }

  const bool has_trace = Present(h.trace_id), has_span = Present(h.span_id), has_parent = Present(h.parent_span_id);
  // With only sampled or flags given, the returned context keeps id 0 with a decision, and the
  // caller starts a new trace.
  if (!has_trace && !has_span && !has_parent) return ctx;  // a decision, or nothing
  if (!has_trace || !has_span) return {};

  const std::string& t = *h.trace_id;
  // A 32-digit id splits into high and low halves. It is valid when either half is non-zero, so a
  // zero high half with a non-zero low half passes.
  if (t.size() == 32) {
    auto high = ParseHex64(std::string_view(t).substr(0, 16));
    auto low = ParseHex64(std::string_view(t).substr(16));
    if (!high || !low || (*high == 0 && *low == 0)) return {};
    ctx.trace_id_high = *high;
    ctx.trace_id = *low;
  } else if (t.size() == 16) {
    auto low = ParseHex64(t);
    if (!low || *low == 0) return {};
    ctx.trace_id = *low;
  } else {
    return {};
  }
  auto span = ParseId(*h.span_id);
  if (!span) return {};
  ctx.id = *span;
  if (has_parent) {
    auto parent = ParseId(*h.parent_span_id);
    if (!parent) return {};
    ctx.parent_id = *parent;
  }
  return ctx;
}

}  // namespace kit::tracing
