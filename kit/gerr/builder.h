#pragma once
// Building API errors.
//
//   auto err = gerr::StatusNotFound(code).Message("no such run").Build();
//
// A status builder (one per HTTP status, created at start-up) called with a
// Code gives a fresh Builder: empty message, no data, no extras. Build() makes
// an immutable ErrorResponse whose text is "[code]CODE_NAME: message" and whose
// body is {"code","codeExplain","error","data"} in that order, or, once any
// Extra was set, a map {"code","error"(code name),"message","data", extras...}
// written with its keys in ascending byte order (extras replace the four).
//
// A Builder belongs to the call that made it; the built value may be shared
// between threads freely.

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kit/gerr/api_status.h"
#include "kit/gerr/error.h"

namespace kit::gerr {

// A numeric code with its code name, e.g. {100005, "ERR_NOT_FOUND"}.
struct Code {
  int code = 0;
  std::string error;
};

Code NewCode(int code, std::string error);

// The ApiStatus made by Builder::Build. Never changed after it is built.
class ErrorResponse final : public ApiStatus {
 public:
  nlohmann::ordered_json Data() const override { return data_; }
  std::string Error() const override { return err_msg_; }
  int Status() const override { return status_; }

 private:
  friend class Builder;
  ErrorResponse(int status, std::string err_msg, nlohmann::ordered_json data)
      : status_(status), err_msg_(std::move(err_msg)), data_(std::move(data)) {}
  int status_;
  std::string err_msg_;
  nlohmann::ordered_json data_;
};

class Builder {
 public:
  Builder(int status, Code code) : status_(status), code_(std::move(code)) {}

  std::shared_ptr<const ApiStatus> Build() const;
  Builder& Data(nlohmann::ordered_json data);
  // A repeated key keeps the last value.
  Builder& Extra(const std::string& key, nlohmann::ordered_json value);
  Builder& Message(std::string message);
  // fmt-style: Messagef("host {} unreachable", ip).
  template <class... A>
  Builder& Messagef(fmt::format_string<A...> format, A&&... args) {
    return Message(fmt::format(format, std::forward<A>(args)...));
  }

 private:
  int status_;
  Code code_;
  std::string message_;
  nlohmann::ordered_json data_;          // null until Data()
  std::optional<nlohmann::json> extra_;  // sorted map; absent until the first Extra()
};

// A status builder: bound to one HTTP status, each call gives a new Builder.
class Status {
 public:
  constexpr explicit Status(int http_status) : http_status_(http_status) {}
  Builder operator()(Code code) const { return Builder(http_status_, std::move(code)); }
  constexpr int HttpStatus() const { return http_status_; }

 private:
  int http_status_;
};

inline constexpr Status StatusBadRequest{400};
inline constexpr Status StatusUnauthorized{401};
inline constexpr Status StatusPaymentRequired{402};
inline constexpr Status StatusForbidden{403};
inline constexpr Status StatusNotFound{404};
inline constexpr Status StatusMethodNotAllowed{405};
inline constexpr Status StatusNotAcceptable{406};
inline constexpr Status StatusProxyAuthRequired{407};
inline constexpr Status StatusRequestTimeout{408};
inline constexpr Status StatusConflict{409};
inline constexpr Status StatusGone{410};
inline constexpr Status StatusLengthRequired{411};
inline constexpr Status StatusPreconditionFailed{412};
inline constexpr Status StatusRequestEntityTooLarge{413};
inline constexpr Status StatusRequestURITooLong{414};
inline constexpr Status StatusUnsupportedMediaType{415};
inline constexpr Status StatusRequestedRangeNotSatisfiable{416};
inline constexpr Status StatusExpectationFailed{417};
inline constexpr Status StatusTeapot{418};
inline constexpr Status StatusUnprocessableEntity{422};
inline constexpr Status StatusLocked{423};
inline constexpr Status StatusFailedDependency{424};
inline constexpr Status StatusUpgradeRequired{426};
inline constexpr Status StatusPreconditionRequired{428};
inline constexpr Status StatusTooManyRequests{429};
inline constexpr Status StatusRequestHeaderFieldsTooLarge{431};
inline constexpr Status StatusUnavailableForLegalReasons{451};
inline constexpr Status StatusInternalServerError{500};
inline constexpr Status StatusNotImplemented{501};
inline constexpr Status StatusBadGateway{502};
inline constexpr Status StatusServiceUnavailable{503};
inline constexpr Status StatusGatewayTimeout{504};
inline constexpr Status StatusHTTPVersionNotSupported{505};
inline constexpr Status StatusVariantAlsoNegotiates{506};
inline constexpr Status StatusInsufficientStorage{507};
inline constexpr Status StatusLoopDetected{508};
inline constexpr Status StatusNotExtended{510};
inline constexpr Status StatusNetworkAuthenticationRequired{511};

// Every status builder, in ascending HTTP status.
std::span<const Status> AllStatuses();

// The fallback code of ToApiError.
inline constexpr int kUnknownErrorCode = 500;
inline constexpr const char* kUnknownErrorName = "ERR_UNKNOWN_ERROR";

// At the HTTP boundary: an error that is itself an API status is returned
// unchanged; any other error, a wrapped API status included, becomes 500
// {500, "ERR_UNKNOWN_ERROR"} with the error's text as message.
std::shared_ptr<const ApiStatus> ToApiError(const Error& err);

// The reply body as JSON text. Bytes that are not UTF-8 (command output, file
// names) are replaced by U+FFFD instead of failing the reply.
std::string DataText(const ApiStatus& status);

}  // namespace kit::gerr
