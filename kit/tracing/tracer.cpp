/*
 * Builds spans and the tracer. StartSpan fills a SpanModel from an incoming B3 context or from
 * fresh random ids; Span::Finish measures the duration on the steady clock and hands sampled spans
 * to the shared reporter. The local endpoint comes from parsing "host:port": a numeric address is
 * taken as it is, and any other host is resolved. Spans travel in a request context under one
 * fixed key.
 */
#include "kit/tracing/tracer.h"
#include "kit/clock/local_time.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace kit::tracing {
namespace {

// WithSpan stores the span under this key and SpanFromContext reads it back from the same key.
constexpr std::string_view kSpanKey = "kit.tracing.span";

// Gives the wall-clock start of a span. The duration comes from the steady clock instead, so clock
// jumps do not skew it.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills ipv4 or ipv6 of `e` from a numeric address; false when `host` is none.
bool SetNumeric(Endpoint& e, const std::string& host) {
  in_addr v4;
  in6_addr v6;
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    e.ipv4 = inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      e.ipv4 = inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    } else {
      e.ipv6 = inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    return true;
  }
  return false;
}

// Resolves a host name with getaddrinfo. The result list is freed by `owner` on every return path.
kit::gerr::Result<void> Resolve(Endpoint& e, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return kit::gerr::Fail("lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {  // the first IPv4 address, else the first IPv6 one
    if (ai->ai_family == AF_INET) {
      e.ipv4 = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      return {};
    }
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) {
      e.ipv6 = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      return {};
    }
  }
  return kit::gerr::Fail("lookup " + host + ": no address");
}

std::string DateTimePrefix() { return kit::clock::DatedStamp() + " "; }

}  // namespace

Span::Span(std::shared_ptr<Reporter> reporter, SpanModel model)
    : reporter_(std::move(reporter)), model_(std::move(model)), start_(std::chrono::steady_clock::now()) {}

void Span::Tag(std::string key, std::string value) { model_.tags[std::move(key)] = std::move(value); }

void Span::Finish() {
  if (finished_) return;
  finished_ = true;
  model_.duration_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
  // StartSpan always sets sampled, so value_or only covers a model that carries no decision.
  if (model_.context.sampled.value_or(true)) reporter_->Send(model_);
}

Tracer::Tracer(std::shared_ptr<Reporter> reporter, Endpoint local)
    : reporter_(std::move(reporter)), local_(std::move(local)) {}

// Each thread draws from a generator of its own, seeded once from the system's
// randomness with its whole state: no lock and no system call per id (as for
// the request ids of slog/context/reqctx).
uint64_t Tracer::NewId() {
  // The lambda runs once per thread, on that thread's first call.
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  uint64_t id;
  // Zero is drawn again because id 0 means "no trace to join" to ParseB3 and StartSpan.
  do {
    id = rng();
  } while (id == 0);
  return id;
}

std::shared_ptr<Span> Tracer::StartSpan(std::string name, std::string kind, const SpanContext& incoming,
                                        std::optional<Endpoint> remote) {
  SpanModel model;
  // Joining copies the whole incoming context, including parent_id and debug. A new trace keeps
  // only the debug flag from it.
  if (incoming.id != 0) {
    model.context = incoming;
    model.shared = true;
  } else {
    model.context.trace_id = NewId();
    model.context.id = NewId();
    model.context.debug = incoming.debug;
  }
  // sampled always has a value after this: with no incoming decision the span is sampled.
  model.context.sampled = incoming.sampled.value_or(true);
  model.name = std::move(name);
  model.kind = std::move(kind);
  model.timestamp_us = NowMicros();
  model.local_endpoint = local_;
  model.remote_endpoint = std::move(remote);
  // The constructor is private and Tracer is its friend, so make_shared could not call it.
  return std::shared_ptr<Span>(new Span(reporter_, std::move(model)));
}

kit::gerr::Result<Endpoint> NewEndpoint(const std::string& service_name, const std::string& host_port) {
  std::string host, port_text;
  // A bracketed host is an IPv6 literal: "[::1]:8080" gives host "::1" and port "8080". The
  // character after ']' must be ':'.
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string::npos || close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return kit::gerr::Fail("address " + host_port + ": missing port in address");
    }
    host = host_port.substr(1, close - 1);
    port_text = host_port.substr(close + 2);
  } else {
    // Without brackets the last colon splits. A colon left in the host means an unbracketed IPv6
    // address, so "a:b:80" fails.
    size_t colon = host_port.rfind(':');
    if (colon == std::string::npos) return kit::gerr::Fail("address " + host_port + ": missing port in address");
    host = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return kit::gerr::Fail("address " + host_port + ": too many colons in address");
    }
  }
  unsigned port = 0;
  // from_chars must consume the whole text: "80x", "-1" and "" fail, and 65536 is over the limit.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return kit::gerr::Fail("address " + host_port + ": invalid port \"" + port_text + "\"");
  }
  // An empty host, as in ":80", is refused here and never passed to the resolver.
  if (host.empty()) return kit::gerr::Fail("address " + host_port + ": no host to resolve");

  Endpoint e;
  e.service_name = service_name;
  e.port = uint16_t(port);
  // A numeric host skips the lookup; only names reach getaddrinfo.
  if (!SetNumeric(e, host)) {
    if (auto r = Resolve(e, host); !r) return kit::gerr::Fail(r.error());
  }
  return e;
}

std::optional<Endpoint> NumericEndpoint(const std::string& ip, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  Endpoint e;
  if (!SetNumeric(e, ip)) return std::nullopt;
  e.port = uint16_t(port);
  return e;
}

kit::gerr::Result<std::shared_ptr<Tracer>> NewTracer(std::shared_ptr<Reporter> reporter,
                                                     const std::string& service_name, const std::string& host_port) {
  auto endpoint = NewEndpoint(service_name, host_port);
  // The endpoint is checked before the reporter, so a bad address is reported even when the
  // reporter is also missing.
  if (!endpoint) return kit::gerr::Wrapped("unable to create local endpoint", endpoint.error());
  if (!reporter) return kit::gerr::Fail("unable to create tracer: no span reporter");
  return std::make_shared<Tracer>(std::move(reporter), std::move(*endpoint));
}

std::shared_ptr<Tracer> MustNewTracer(std::shared_ptr<Reporter> reporter, const std::string& service_name,
                                      const std::string& host_port) {
  auto tracer = NewTracer(std::move(reporter), service_name, host_port);
  if (!tracer) {
    // The line is written with fwrite, and exit(1) then runs static destructors and atexit
    // handlers but unwinds no stack.
    std::string line = DateTimePrefix() + tracer.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(1);
  }
  return *tracer;
}

kit::ctx::Context WithSpan(const kit::ctx::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(std::string(kSpanKey), std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const kit::ctx::Context& ctx) {
  // A context without a span gives a null pointer, not an error.
  const auto* span = ctx.ValueAs<std::shared_ptr<Span>>(kSpanKey);
  return span ? *span : nullptr;
}

}  // namespace kit::tracing
