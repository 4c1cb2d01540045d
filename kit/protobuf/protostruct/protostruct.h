#pragma once
// Conversion between plain values and the protocol-buffers Struct and Value
// types that carry free-form data inside messages.
//
// Plain values are nlohmann::json values: null is "absent", objects are maps
// keyed by text, arrays are lists. A record takes part through its own
// `to_json`, which must key its members by the field names as declared (the
// conversion sees only the resulting object).
//
// The two directions are not inverses: every number comes back as a double.
// All functions are pure and may be called from any thread.

#include <google/protobuf/struct.pb.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace kit::protobuf::protostruct {

// None for null or an empty object (written as null in a message); otherwise
// a Struct holding every member through ToValue. Anything but an object or
// null also gives none.
std::optional<google::protobuf::Struct> ToStruct(const nlohmann::json& map);

// None for null, an empty array and an empty object. Booleans, numbers (every
// integer becomes a double) and texts map directly; arrays become list values
// and objects struct values, with a member that converts to none kept as a
// null value. Anything else becomes a string value holding its JSON text.
std::optional<google::protobuf::Value> ToValue(const nlohmann::json& value);

// Null when `s` is null; otherwise an object with every member through
// DecodeValue.
nlohmann::json DecodeToMap(const google::protobuf::Struct* s);

// null for a null value, a double for a number, and text, bool, object (via
// DecodeToMap) and array as they are. A Value with no kind is a programming
// error: throws std::logic_error("protostruct: unknown kind").
nlohmann::json DecodeValue(const google::protobuf::Value& value);

}  // namespace kit::protobuf::protostruct
