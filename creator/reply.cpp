/*
 * Sends the handlers' HTTP replies. An error goes through ToApiError and is written as a JSON body
 * under that status. A protobuf envelope is rendered as JSON under status 200.
 * ReplyInvalidArgument and ReplyTooLarge only build an error and pass it to ReplyError.
 */
#include "creator/reply.h"

#include <stdexcept>

#include "internal/apierrors/apierrors.h"
#include "kit/gerr/api_status.h"
#include "kit/gerr/builder.h"
#include "kit/http/response_writer.h"
#include "kit/web/render.h"

namespace creator {

void ReplyError(httplib::Response& res, const kit::gerr::Error& err) {
  auto status = kit::gerr::ToApiError(err);
  res.status = status->Status();
  kit::http::ResponseWriter w(res);
  w.SetHeader(kit::web::kContentTypeHeader, kit::web::kJSONContentType);
  w.Write(kit::gerr::DataText(*status));
}

void ReplyInvalidArgument(httplib::Response& res, std::string text) {
  ReplyError(res, internal::apierrors::NewErrorInvalidArgument(std::move(text)));
}

void ReplyTooLarge(httplib::Response& res, std::string text) {
  ReplyError(res, kit::gerr::StatusRequestEntityTooLarge(internal::apierrors::ErrResourceExhausted)
                      .Message(std::move(text))
                      .Build());
}

void ReplyEnvelope(httplib::Response& res, const google::protobuf::Message& envelope) {
  kit::http::ResponseWriter w(res);
  // The status is set before rendering. If JSONPb rendering fails, this throws with the message
  // type name and the render error text instead of writing an error reply.
  res.status = 200;
  if (auto ok = kit::web::JSONPb{&envelope}.Render(w); !ok)
    throw std::runtime_error("render " + envelope.GetTypeName() + ": " + ok.error().Text());
}

}  // namespace creator
