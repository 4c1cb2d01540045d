#pragma once
// The tracer: starts spans (joining an incoming B3 context or starting a new
// trace), draws random 64-bit ids, and hands finished sampled spans to its
// reporter.
//
// One tracer and one reporter serve all requests: Tracer and Reporter
// implementations are safe for concurrent use. A Span belongs to the request
// that started it and is not shared between threads.

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "kit/tracing/span.h"

namespace kit::tracing {

// Receives finished spans.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Send(const SpanModel& span) = 0;
  virtual kit::gerr::Result<void> Close() = 0;
};

class Tracer;

class Span {
 public:
  const SpanContext& Context() const { return model_.context; }
  const SpanModel& Model() const { return model_; }
  void Tag(std::string key, std::string value);
  // Takes the duration and, when sampled, reports the span. Later calls do nothing.
  void Finish();

 private:
  friend class Tracer;
  Span(std::shared_ptr<Reporter> reporter, SpanModel model);

  std::shared_ptr<Reporter> reporter_;
  SpanModel model_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

class Tracer {
 public:
  Tracer(std::shared_ptr<Reporter> reporter, Endpoint local);

  // Starts a span. With an incoming trace (incoming.id != 0) the span joins
  // it: same trace id, the caller's span id and parent, marked shared.
  // Otherwise a new trace and span id are drawn. The sampling decision is the
  // incoming one when there is one, else "sample".
  std::shared_ptr<Span> StartSpan(std::string name, std::string kind, const SpanContext& incoming,
                                  std::optional<Endpoint> remote);

  const Endpoint& LocalEndpoint() const { return local_; }

 private:
  static uint64_t NewId();  // random, never 0

  std::shared_ptr<Reporter> reporter_;
  Endpoint local_;
};

// The endpoint of `service_name` at "host:port" ("[v6]:port" for IPv6); a
// host name is resolved.
kit::gerr::Result<Endpoint> NewEndpoint(const std::string& service_name, const std::string& host_port);

// An endpoint without service name from a numeric IPv4/IPv6 address (an
// IPv4-mapped IPv6 address counts as IPv4); none when `ip` is not numeric or
// `port` is out of range.
std::optional<Endpoint> NumericEndpoint(const std::string& ip, int port);

// Builds the local endpoint, then the tracer. Failures carry the texts
// "unable to create local endpoint: <reason>" and
// "unable to create tracer: <reason>".
kit::gerr::Result<std::shared_ptr<Tracer>> NewTracer(std::shared_ptr<Reporter> reporter,
                                                     const std::string& service_name, const std::string& host_port);

// NewTracer for start-up: on failure writes "YYYY/MM/DD hh:mm:ss <text>\n"
// (local time) to standard error and ends the process with status 1.
std::shared_ptr<Tracer> MustNewTracer(std::shared_ptr<Reporter> reporter, const std::string& service_name,
                                      const std::string& host_port);

// The request context carrying `span`, and the span of a context (or null).
kit::ctx::Context WithSpan(const kit::ctx::Context& ctx, std::shared_ptr<Span> span);
std::shared_ptr<Span> SpanFromContext(const kit::ctx::Context& ctx);

}  // namespace kit::tracing
