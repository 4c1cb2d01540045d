#pragma once
// The steps every JSON body validator of the creator routes takes before its
// call's own checks: decode the body as an object, check the call's required
// keys, read it into the request's inner message. The texts and the log lines
// of each failure are the ones validators.h lists.
//
// No state; any number of threads at once. The context must carry a logger
// (slog/context).

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace google::protobuf {
class Message;
}

namespace creator::validators {

inline constexpr std::string_view kJsonUnmarshalErrorLog = "json unmarshal error, e={}";
inline constexpr std::string_view kJsonUnmarshalError = "json解析body失败， err={}";
inline constexpr std::string_view kJsonpbUnmarshalErrorLog = "jsonpb unmarshal error, e={}";
inline constexpr std::string_view kRequiredSuffix = " is required but not set";

// The body as a JSON object, decoded with no further meaning.
using BodyObject = nlohmann::json;

// A call's check of its required top-level keys.
using RequiredCheck = std::function<kit::gerr::Result<void>(const BodyObject&)>;

// Decodes `body`, runs `required` over it and reads it into `inner`; stops at
// the first failure.
kit::gerr::Result<void> ReadBody(const kit::ctx::Context& ctx, std::string_view body, const RequiredCheck& required,
                                 google::protobuf::Message* inner);

// The first of `keys` that the body lacks, by exact spelling and presence
// only (null counts as present): "<key> is required but not set".
kit::gerr::Result<void> Require(const BodyObject& body, std::initializer_list<std::string_view> keys);

}  // namespace creator::validators
