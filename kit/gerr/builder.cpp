/*
 * Turns a Builder's code, message, data and extras into an immutable ErrorResponse, maps any Error
 * to an API status at the HTTP boundary, and writes a reply body as JSON text. Setters return the
 * same Builder for chaining, and Build only reads it, so it may be called more than once.
 */
#include "kit/gerr/builder.h"

#include <array>

namespace kit::gerr {

Code NewCode(int code, std::string error) { return Code{code, std::move(error)}; }

std::shared_ptr<const ApiStatus> Builder::Build() const {
  std::string err_msg = fmt::format("[{}]{}: {}", code_.code, code_.error, message_);
  nlohmann::ordered_json body;
  if (!extra_) {
    body = nlohmann::ordered_json::object();
    body["code"] = code_.code;
    body["codeExplain"] = code_.error;
    body["error"] = message_;
    body["data"] = data_;
  } else {
    // Extras go through nlohmann::json, whose object keys are kept sorted, so an extra named code,
    // error, message or data replaces that value; Extra("traceId", t) gives the keys code, data,
    // error, message, traceId.
    nlohmann::json map = nlohmann::json::object();
    map["code"] = code_.code;
    map["error"] = code_.error;
    map["message"] = message_;
    map["data"] = nlohmann::json(data_);
    for (const auto& [key, value] : extra_->items()) map[key] = value;
    // Copying from the sorted map keeps its ascending key order.
    body = nlohmann::ordered_json::object();
    for (const auto& [key, value] : map.items()) body[key] = nlohmann::ordered_json(value);
  }
  // The constructor is private and open only to Builder, so std::make_shared cannot reach it and
  // the value is allocated with new.
  return std::shared_ptr<const ErrorResponse>(new ErrorResponse(status_, std::move(err_msg), std::move(body)));
}

Builder& Builder::Data(nlohmann::ordered_json data) {
  data_ = std::move(data);
  return *this;
}

Builder& Builder::Extra(const std::string& key, nlohmann::ordered_json value) {
  // The first Extra creates the map; each value is converted from ordered to sorted JSON.
  if (!extra_) extra_ = nlohmann::json::object();
  (*extra_)[key] = nlohmann::json(value);
  return *this;
}

Builder& Builder::Message(std::string message) {
  message_ = std::move(message);
  return *this;
}

std::span<const Status> AllStatuses() {
  static constexpr std::array kAll = {
      StatusBadRequest,
      StatusUnauthorized,
      StatusPaymentRequired,
      StatusForbidden,
      StatusNotFound,
      StatusMethodNotAllowed,
      StatusNotAcceptable,
      StatusProxyAuthRequired,
      StatusRequestTimeout,
      StatusConflict,
      StatusGone,
      StatusLengthRequired,
      StatusPreconditionFailed,
      StatusRequestEntityTooLarge,
      StatusRequestURITooLong,
      StatusUnsupportedMediaType,
      StatusRequestedRangeNotSatisfiable,
      StatusExpectationFailed,
      StatusTeapot,
      StatusUnprocessableEntity,
      StatusLocked,
      StatusFailedDependency,
      StatusUpgradeRequired,
      StatusPreconditionRequired,
      StatusTooManyRequests,
      StatusRequestHeaderFieldsTooLarge,
      StatusUnavailableForLegalReasons,
      StatusInternalServerError,
      StatusNotImplemented,
      StatusBadGateway,
      StatusServiceUnavailable,
      StatusGatewayTimeout,
      StatusHTTPVersionNotSupported,
      StatusVariantAlsoNegotiates,
      StatusInsufficientStorage,
      StatusLoopDetected,
      StatusNotExtended,
      StatusNetworkAuthenticationRequired,
  };
  return kAll;
}

std::shared_ptr<const ApiStatus> ToApiError(const Error& err) {
  // Only an error that is itself an API status passes through; Wrap("load", e) has a null status,
  // so it answers 500 with the text "load: " followed by e's text.
  if (err.AsApiStatus()) return err.AsApiStatus();
  return StatusInternalServerError(NewCode(kUnknownErrorCode, kUnknownErrorName)).Message(err.Text()).Build();
}

std::string DataText(const ApiStatus& status) {
  // Compact output (indent -1), with non-ASCII characters left unescaped.
  return status.Data().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kit::gerr
