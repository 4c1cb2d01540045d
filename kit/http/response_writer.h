#pragma once
// kit/web's view of a cpp-httplib response, so replies render through
// kit::web (WriteJSON, JSONPb) onto the engine's responses. Touches only the
// response it wraps.

#include <httplib.h>

#include <string>
#include <string_view>

#include "kit/web/render.h"

namespace kit::http {

class ResponseWriter final : public kit::web::ResponseWriter {
 public:
  explicit ResponseWriter(httplib::Response& res) : res_(res) {}
  bool HasHeader(std::string_view name) const override { return res_.has_header(std::string(name).c_str()); }
  void SetHeader(std::string_view name, std::string_view value) override {
    res_.set_header(std::string(name).c_str(), std::string(value));
  }
  void Write(std::string body) override { res_.body = std::move(body); }

 private:
  httplib::Response& res_;
};

}  // namespace kit::http
