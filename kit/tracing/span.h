#pragma once
// The span model of the tracer: what one finished span records, in the shape
// of the Zipkin v2 span.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kit::tracing {

// A network endpoint of a span. `ipv4`/`ipv6` are printable addresses; empty
// when not known.
struct Endpoint {
  std::string service_name;
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
};

// Identity and sampling of a span, as carried between services.
struct SpanContext {
  uint64_t trace_id_high = 0;  // non-zero only for 128-bit trace ids
  uint64_t trace_id = 0;
  uint64_t id = 0;
  std::optional<uint64_t> parent_id;
  std::optional<bool> sampled;  // no value: no decision yet
  bool debug = false;
};

struct SpanModel {
  SpanContext context;
  std::string name;
  std::string kind;          // "SERVER", "CLIENT", ...; "" when unset
  int64_t timestamp_us = 0;  // start, microseconds since the epoch
  int64_t duration_us = 0;
  std::optional<Endpoint> local_endpoint;
  std::optional<Endpoint> remote_endpoint;
  bool shared = false;  // the span id was taken over from the caller
  std::map<std::string, std::string> tags;
};

// 16 (or 32 for a 128-bit trace id) lower-case hex digits.
std::string TraceIdHex(const SpanContext& context);
std::string IdHex(uint64_t id);

// One span as a Zipkin v2 JSON object.
std::string SpanJSON(const SpanModel& span);

}  // namespace kit::tracing
