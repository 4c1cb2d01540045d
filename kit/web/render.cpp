/*
 * Renders a protobuf reply as a JSON body. The Content-Type header is set only when absent, then
 * the marshalled message goes to the ResponseWriter in one call.
 */
#include "kit/web/render.h"

#include <utility>

#include "kit/jsonpb/jsonpb.h"

namespace kit::web {
namespace {

void SetJSONContentType(ResponseWriter& w) {
  if (!w.HasHeader(kContentTypeHeader)) w.SetHeader(kContentTypeHeader, kJSONContentType);
}

}  // namespace

gerr::Result<void> WriteJSON(ResponseWriter& w, const google::protobuf::Message& msg) {
  SetJSONContentType(w);
  auto body = jsonpb::Marshal(msg);
  // The header set above stays even when marshalling fails; only the body is skipped.
  if (!body) return std::unexpected(body.error());
  w.Write(std::move(*body));
  return {};
}

gerr::Result<void> JSONPb::Render(ResponseWriter& w) const {
  if (Data == nullptr) return gerr::Fail("render: no reply message");
  return WriteJSON(w, *Data);
}

void JSONPb::WriteContentType(ResponseWriter& w) const { SetJSONContentType(w); }

}  // namespace kit::web
