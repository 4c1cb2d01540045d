#include "kit/http/zipkin.h"

#include <charconv>
#include <optional>
#include <string>

#include "kit/tracing/b3.h"

namespace kit::http {
namespace {

using kit::tracing::Endpoint;

std::optional<std::string> Header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// The peer's numeric address; a peer address is never looked up.
std::optional<Endpoint> RemoteEndpoint(const httplib::Request& req) {
  return kit::tracing::NumericEndpoint(req.remote_addr, req.remote_port);
}

// Content-Length as sent; -1 when the length is not known in advance (chunked).
std::string RequestSize(const httplib::Request& req) {
  if (req.has_header("Content-Length")) {
    const std::string v = req.get_header_value("Content-Length");
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n >= 0) return std::to_string(n);
    return "-1";
  }
  if (req.has_header("Transfer-Encoding")) return "-1";
  return "0";
}

// Sets the end tags and finishes the span when the chain returns or unwinds.
class SpanEnd {
 public:
  SpanEnd(kit::tracing::Span& span, const httplib::Response& res) : span_(span), res_(res) {}
  ~SpanEnd() {
    try {
      const std::string status = std::to_string(res_.status);
      if (res_.status > 399) span_.Tag("error", status);
      span_.Tag("http.status_code", status);
      span_.Tag("http.response.size", res_.body.empty() ? "-1" : std::to_string(res_.body.size()));
      span_.Finish();
    } catch (...) {
      // Tracing never affects a request (and a destructor must not throw).
    }
  }

 private:
  kit::tracing::Span& span_;
  const httplib::Response& res_;
};

}  // namespace

Middleware ZipkinMiddleware(std::shared_ptr<kit::tracing::Tracer> tracer) {
  return [tracer = std::move(tracer)](Exchange& ex, const Next& next) {
    const httplib::Request& req = ex.req;
    kit::tracing::B3Headers b3{Header(req, "x-b3-traceid"), Header(req, "x-b3-spanid"),
                               Header(req, "x-b3-parentspanid"), Header(req, "x-b3-sampled"),
                               Header(req, "x-b3-flags")};
    auto span = tracer->StartSpan(ex.handler_name.empty() ? req.method : ex.handler_name, "SERVER",
                                  kit::tracing::ParseB3(b3), RemoteEndpoint(req));
    span->Tag("org", req.get_header_value("org"));
    span->Tag("user", req.get_header_value("user"));
    span->Tag("http.method", req.method);
    span->Tag("http.url", req.target);
    span->Tag("http.request.size", RequestSize(req));
    ex.ctx = kit::tracing::WithSpan(ex.ctx, span);

    SpanEnd end(*span, ex.res);
    next(ex);
  };
}

}  // namespace kit::http
