#pragma once
// Tracing middleware: one SERVER span per request, joined to the caller's
// trace when the request carries valid B3 headers (see kit/tracing/b3.h).
//
// Span name: the matched route's handler name, else the method. Start tags
// "org", "user", "http.method", "http.url", "http.request.size"; end tags
// "error" (status > 399 only), "http.status_code", "http.response.size", set
// and the span finished also when the rest of the chain throws. The span is
// placed in the request context (kit::tracing::SpanFromContext).

#include <memory>

#include "kit/http/engine.h"
#include "kit/tracing/tracer.h"

namespace kit::http {

Middleware ZipkinMiddleware(std::shared_ptr<kit::tracing::Tracer> tracer);

}  // namespace kit::http
