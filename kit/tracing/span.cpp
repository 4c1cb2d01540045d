#include "kit/tracing/span.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include "kit/escape/escape.h"

namespace kit::tracing {
namespace {

nlohmann::ordered_json EndpointJSON(const Endpoint& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!e.service_name.empty()) j["serviceName"] = e.service_name;
  if (!e.ipv4.empty()) j["ipv4"] = e.ipv4;
  if (!e.ipv6.empty()) j["ipv6"] = e.ipv6;
  if (e.port != 0) j["port"] = e.port;
  return j;
}

}  // namespace

std::string IdHex(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

std::string TraceIdHex(const SpanContext& context) {
  if (context.trace_id_high != 0) return IdHex(context.trace_id_high) + IdHex(context.trace_id);
  return IdHex(context.trace_id);
}

std::string SpanJSON(const SpanModel& span) {
  nlohmann::ordered_json j;
  j["traceId"] = TraceIdHex(span.context);
  j["id"] = IdHex(span.context.id);
  if (span.context.parent_id) j["parentId"] = IdHex(*span.context.parent_id);
  if (span.context.debug) j["debug"] = true;
  j["name"] = span.name;
  if (!span.kind.empty()) j["kind"] = span.kind;
  j["timestamp"] = span.timestamp_us;
  // Zipkin reads a zero duration as "unknown"; a finished span lasted at least 1µs.
  j["duration"] = std::max<int64_t>(span.duration_us, 1);
  if (span.local_endpoint) j["localEndpoint"] = EndpointJSON(*span.local_endpoint);
  if (span.remote_endpoint) j["remoteEndpoint"] = EndpointJSON(*span.remote_endpoint);
  if (span.shared) j["shared"] = true;
  if (!span.tags.empty()) j["tags"] = span.tags;
  // Tag values come from request headers: invalid UTF-8 is replaced, never
  // thrown on, and hostile characters are escaped as in every log.
  std::string out;
  kit::escape::AppendEscapedJson(out, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return out;
}

}  // namespace kit::tracing
