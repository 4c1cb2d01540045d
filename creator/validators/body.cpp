/*
 * Decodes a request body into a JSON object, runs the caller's required-key check on it and reads
 * it into a protobuf message, stopping at the first failure. Decode and proto-read failures are
 * logged through the context's logger; a missing key is only returned.
 */
#include "creator/validators/body.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <string>

#include "kit/jsonpb/jsonpb.h"
#include "slog/context/context.h"

namespace creator::validators {

using kit::gerr::Result;

namespace {

// Only reached for values that are neither null nor an object; any other type falls to the generic
// text.
const char* KindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "not an object";
  }
}

// The body as a JSON object; "null" is an object without keys.
Result<BodyObject> DecodeObject(std::string_view body) {
  BodyObject object;
  try {
    // Malformed or empty input throws; the exception text becomes the error.
    object = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return kit::gerr::Fail(e.what());
  }
  if (object.is_null()) return BodyObject::object();
  if (!object.is_object()) return kit::gerr::Fail(std::string("the body is ") + KindOf(object) + ", not a JSON object");
  return object;
}

}  // namespace

// Keys are checked in the order given, so the first missing one is reported. Example: keys {"ip",
// "data"} over {"data": 1} give "ip is required but not set".
Result<void> Require(const BodyObject& body, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (!body.contains(key)) return kit::gerr::Fail(std::string(key) + std::string(kRequiredSuffix));
  return {};
}

Result<void> ReadBody(const kit::ctx::Context& ctx, std::string_view body, const RequiredCheck& required,
                      google::protobuf::Message* inner) {
  auto object = DecodeObject(body);
  if (!object) {
    slog::context::MustGetLogger(ctx)->Errorf(kJsonUnmarshalErrorLog, object.error().Text());
    return kit::gerr::Fail(fmt::format(fmt::runtime(kJsonUnmarshalError), object.error().Text()));
  }
  // The check's own error is passed through, neither logged nor wrapped.
  if (auto ok = required(*object); !ok) return ok;
  if (auto ok = kit::jsonpb::FromJSON(*object, inner); !ok) {
    slog::context::MustGetLogger(ctx)->Errorf(kJsonpbUnmarshalErrorLog, ok.error().Text());
    return ok;
  }
  return {};
}

}  // namespace creator::validators
