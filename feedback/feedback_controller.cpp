/*
 * Binds the feedback route to the service. Register installs a handler that captures `this`, so
 * the controller must outlive the engine's use of it. Each request asks the service for a record
 * and answers with either the error reply or the record placed under the envelope's data field.
 */
#include "feedback/feedback_controller.h"

#include "creator/reply.h"
#include "feedback/message/feedback_api_response.pb.h"

namespace feedback {

FeedbackController::FeedbackController(slog::LoggerPtr logger, std::shared_ptr<FeedbackService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

void FeedbackController::Register(kit::http::Engine& engine) {
  engine.Handle("GET", "/feedback/collect", "CollectFeedback",
                [this](kit::http::Exchange& ex) { CollectFeedback(ex); });
}

void FeedbackController::CollectFeedback(kit::http::Exchange& ex) {
  auto fb = service_->CollectFeedback(ex.ctx);
  if (!fb) return creator::ReplyError(ex.res, fb.error());
  message::FeedbackApiResponse envelope;
  *envelope.mutable_data() = std::move(*fb);
  creator::ReplyEnvelope(ex.res, envelope);
}

}  // namespace feedback
