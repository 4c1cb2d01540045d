#pragma once
// A feedback service that answers one fixed feedback record, or the error
// set in `err`: for the controller tests and the capture tool
// (tools/http_capture). The error is set before use; calls may then run at
// once.

#include <optional>

#include "feedback/feedback_service.h"

namespace tools::fakes {

class FakeFeedback : public feedback::FeedbackService {
 public:
  std::optional<kit::gerr::Error> err;
  kit::gerr::Result<message::Feedback> CollectFeedback(const kit::ctx::Context&) override {
    if (err) return std::unexpected(*err);
    message::Feedback fb;
    fb.set_eventid("12345-20240105093007-abcdEFGH");
    fb.set_org(12345);
    return fb;
  }
};

}  // namespace tools::fakes
