#pragma once
// How the HTTP handlers answer: a success envelope rendered by kit/web's
// JSONPb with status 200, or an error as its ApiStatus (ToApiError) with the
// status and plain JSON body of that status. Both with the Content-Type
// "application/json; charset=utf-8". Used by the creator and the feedback
// controllers; stateless.

#include <google/protobuf/message.h>
#include <httplib.h>

#include <string>

#include "kit/gerr/error.h"

namespace creator {

// The error reply of `err`: an API error keeps its status and code, any other
// error is 500 {500, "ERR_UNKNOWN_ERROR"} with its text.
void ReplyError(httplib::Response& res, const kit::gerr::Error& err);

// 400, invalid argument, with `text` as the message.
void ReplyInvalidArgument(httplib::Response& res, std::string text);

// 413 {100008, "ERR_RESOURCE_EXHAUSTED"}: a request body past the bound.
void ReplyTooLarge(httplib::Response& res, std::string text);

// Status 200 with `envelope` as the body. A render failure is a fault: it
// throws, and the recovery middleware answers 500.
void ReplyEnvelope(httplib::Response& res, const google::protobuf::Message& envelope);

}  // namespace creator
