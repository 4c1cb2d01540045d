#pragma once
// The creator and feedback controllers on a real engine bound to a loopback
// port, for tests. Requests carry a logger as the request-ID middleware would
// give them.

#include <httplib.h>

#include <optional>

#include "creator/creator_controller.h"
#include "feedback/feedback_controller.h"
#include "kit/http/engine.h"
#include "slog/context/context.h"
#include "tests/testing/serving.h"

namespace creator::testing {

// The engine on a loopback port with both controllers registered; requests
// carry a logger as the request-ID middleware would give them.
class Server {
 public:
  // `requestLogger`: the logger each request's context carries.
  Server(std::shared_ptr<CreatorService> service, std::shared_ptr<feedback::FeedbackService> feedback,
         std::string uploadDir = "", slog::LoggerPtr requestLogger = slog::NewNop())
      : creator_(slog::NewNop(), std::move(service), std::move(uploadDir)),
        feedback_(slog::NewNop(), std::move(feedback)) {
    engine_.Use([requestLogger](kit::http::Exchange& ex, const kit::http::Next& next) {
      ex.ctx = slog::context::WithLogger(ex.ctx, requestLogger);
      next(ex);
    });
    creator_.Register(engine_);
    feedback_.Register(engine_);
    serving_.emplace(engine_);
  }
  int port() const { return serving_->Port(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(60, 0);
    return c;
  }

 private:
  kit::http::Engine engine_;
  CreatorController creator_;
  feedback::FeedbackController feedback_;
  std::optional<tests::testing::Serving> serving_;  // last: stopped before the controllers go
};

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

inline Answer Send(httplib::Client& c, const std::string& method, const std::string& path,
                   const std::string& body = "") {
  httplib::Result r = [&] {
    if (method == "GET") return c.Get(path);
    if (method == "DELETE") return c.Delete(path, body, "application/json");
    if (method == "PUT") return c.Put(path, body, "application/json");
    return c.Post(path, body, "application/json");
  }();
  if (!r) return {-1, httplib::to_string(r.error()), ""};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

}  // namespace creator::testing
