#include "creator/reply.h"

#include <stdexcept>

#include "internal/apierrors/apierrors.h"
#include "kit/gerr/api_status.h"
#include "kit/gerr/builder.h"
#include "kit/web/render.h"

namespace creator {
namespace {

// kit/web's view of a cpp-httplib response.
class HttplibWriter final : public kit::web::ResponseWriter {
 public:
  explicit HttplibWriter(httplib::Response& res) : res_(res) {}
  bool HasHeader(std::string_view name) const override { return res_.has_header(std::string(name).c_str()); }
  void SetHeader(std::string_view name, std::string_view value) override {
    res_.set_header(std::string(name).c_str(), std::string(value));
  }
  void Write(std::string body) override { res_.body = std::move(body); }

 private:
  httplib::Response& res_;
};

}  // namespace

void ReplyError(httplib::Response& res, const kit::gerr::Error& err) {
  auto status = kit::gerr::ToApiError(err);
  res.status = status->Status();
  HttplibWriter w(res);
  w.SetHeader(kit::web::kContentTypeHeader, kit::web::kJSONContentType);
  w.Write(kit::gerr::DataText(*status));
}

void ReplyInvalidArgument(httplib::Response& res, std::string text) {
  ReplyError(res, internal::apierrors::NewErrorInvalidArgument(std::move(text)));
}

void ReplyEnvelope(httplib::Response& res, const google::protobuf::Message& envelope) {
  HttplibWriter w(res);
  res.status = 200;
  if (auto ok = kit::web::JSONPb{&envelope}.Render(w); !ok)
    throw std::runtime_error("render " + envelope.GetTypeName() + ": " + ok.error().Text());
}

}  // namespace creator
