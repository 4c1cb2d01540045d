#pragma once
// The feedback file: the bare feedback event (the `data` of the feedback
// reply, without its envelope) as one JSON object in the reply form of
// kit/jsonpb. merixd's reply and this writer produce the same text; the
// reader accepts every encoding that request reading accepts.

#include <string>
#include <string_view>

#include "feedback/message/feedback.pb.h"
#include "kit/gerr/error.h"

namespace feedback::message {

kit::gerr::Result<std::string> EncodeFeedback(const ::message::Feedback& event);

// Reads a feedback event. A text holding the whole reply (an object with the
// envelope's "code" and "data" keys) is refused: read as an event it would
// pass as one with organisation 0 and no packages.
kit::gerr::Result<::message::Feedback> DecodeFeedback(std::string_view text);

kit::gerr::Result<void> WriteFeedbackFile(const std::string& path, const ::message::Feedback& event);
kit::gerr::Result<::message::Feedback> ReadFeedbackFile(const std::string& path);

}  // namespace feedback::message
