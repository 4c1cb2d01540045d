#pragma once
// The HTTP face of the feedback call: GET /feedback/collect, answered with the
// FeedbackApiResponse envelope or the error reply. Stateless; any number of
// requests may run it at once.

#include <memory>

#include "feedback/feedback_service.h"
#include "kit/http/engine.h"
#include "slog/logger.h"

namespace feedback {

class FeedbackController {
 public:
  FeedbackController(slog::LoggerPtr logger, std::shared_ptr<FeedbackService> service);

  // Adds GET /feedback/collect.
  void Register(kit::http::Engine& engine);

  void CollectFeedback(kit::http::Exchange& ex);

 private:
  slog::LoggerPtr logger_;  // the application logger, not used by the handler
  std::shared_ptr<FeedbackService> service_;
};

}  // namespace feedback
