#pragma once
// Reading the B3 propagation headers (x-b3-traceid, x-b3-spanid,
// x-b3-parentspanid, x-b3-sampled, x-b3-flags) into a span context.
//
// Validity rules (a set that breaks any of them is ignored as a whole, and the
// request starts a new trace with no sampling decision):
//   - x-b3-traceid: 16 or 32 hexadecimal digits (either case), not all zero;
//   - x-b3-spanid: 16 hexadecimal digits, not all zero;
//   - x-b3-traceid and x-b3-spanid come together; either one alone is invalid;
//   - x-b3-parentspanid: optional, 16 hexadecimal digits, not all zero, and
//     only beside a trace id and a span id;
//   - x-b3-sampled: "1" or "true" (sample), "0" or "false" (do not); any other
//     value is invalid;
//   - x-b3-flags: "1" (debug: always sampled, overrides x-b3-sampled) or "0";
//     any other value is invalid;
//   - x-b3-sampled / x-b3-flags without ids are a sampling decision for a new
//     trace.
// An empty header value counts as absent.

#include <optional>
#include <string>

#include "kit/tracing/span.h"

namespace kit::tracing {

struct B3Headers {
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_span_id;
  std::optional<std::string> sampled;
  std::optional<std::string> flags;
};

// The incoming context. id == 0 means no trace to join; `sampled` and
// `debug` may still carry a decision for the new trace.
SpanContext ParseB3(const B3Headers& headers);

}  // namespace kit::tracing
