/*
 * Converts feedback events to and from JSON text and reads or writes them as files. Encoding and
 * decoding go through kit::jsonpb. Before decoding, the text is parsed once as plain JSON, so a
 * whole reply envelope can be recognised and refused. The file functions wrap the codec with
 * reading, atomic writing and error context.
 */
#include "feedback/message/feedback_file.h"

#include "kit/fsx/fsx.h"
#include "kit/jsonpb/jsonpb.h"
#include "kit/jsonx/jsonx.h"

namespace feedback::message {

using kit::gerr::Fail;
using kit::gerr::Result;

Result<std::string> EncodeFeedback(const ::message::Feedback& event) { return kit::jsonpb::Marshal(event); }

Result<::message::Feedback> DecodeFeedback(std::string_view text) {
  auto parsed = kit::jsonx::Parse(text);
  if (!parsed) return Fail("invalid JSON: " + parsed.error().Text());
  const nlohmann::json& json = *parsed;
  // Only an object with both keys is refused; a "data" key alone passes through to the protobuf
  // decoder.
  if (json.is_object() && json.contains("code") && json.contains("data")) {
    return Fail(
        "the file holds the whole feedback reply, not the feedback event: save only the object under its "
        "\"data\" key");
  }
  ::message::Feedback event;
  if (auto status = kit::jsonpb::FromJSON(json, &event); !status) return std::unexpected(status.error());
  return event;
}

Result<void> WriteFeedbackFile(const std::string& path, const ::message::Feedback& event) {
  auto text = EncodeFeedback(event);
  if (!text) return kit::gerr::Wrapped("encode feedback", text.error());
  return kit::fsx::WriteFileAtomic(path, *text, 0644);
}

Result<::message::Feedback> ReadFeedbackFile(const std::string& path) {
  auto text = kit::fsx::ReadFile(path);
  // Read errors pass on unchanged. Only decode errors are wrapped with the path, so the message
  // names the file whose content was bad.
  if (!text) return std::unexpected(text.error());
  auto event = DecodeFeedback(*text);
  if (!event) return kit::gerr::Wrapped("read feedback file " + path, event.error());
  return event;
}

}  // namespace feedback::message
