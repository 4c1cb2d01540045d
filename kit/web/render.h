#pragma once
// Rendering of success replies: one envelope message written as JSON in the
// reply form of kit/jsonpb, with status 200 set by the HTTP layer.
//
// The renderer knows no HTTP framework: the HTTP layer hands it a
// ResponseWriter over its own response object. Rendering touches only that
// response, so replies may be rendered on any number of threads at once.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace kit::web {

inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The part of an HTTP response that a renderer uses.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual bool HasHeader(std::string_view name) const = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sets the whole body at once.
  virtual void Write(std::string body) = 0;
};

// Sets Content-Type to kJSONContentType unless a value is already present,
// then writes `msg` as the body in one write. A marshalling failure is
// returned and no body is written.
gerr::Result<void> WriteJSON(ResponseWriter& w, const google::protobuf::Message& msg);

// Renderer of one reply message. `Data` must outlive the calls.
struct JSONPb {
  const google::protobuf::Message* Data = nullptr;

  // WriteJSON of Data.
  gerr::Result<void> Render(ResponseWriter& w) const;
  // Only the Content-Type header, for statuses that carry no body.
  void WriteContentType(ResponseWriter& w) const;
};

}  // namespace kit::web
