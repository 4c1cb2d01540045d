#pragma once
// The one JSON mapping of protocol-buffers messages used by the programs:
// every reply, every request body and the feedback file go through it.
//
// Writing (replies): keys are the field names as declared in the schema, in
// declaration order; every field is written, also at its zero value (0, "",
// false, [], {}), and an absent message field as null; enums by value name
// (a number no value declares as the number); no whitespace. Struct members
// and map entries stand in ascending byte order of their keys, and a double
// that holds a whole number is written without a fraction ("12345").
//
// Reading (requests, files): a field's key is its declared name or its JSON
// name, and when an object holds both the JSON name's value is taken; keys
// naming no field are ignored at every depth; null leaves a field at its zero
// value. Integers take a number or a string holding one (a fraction or an
// out-of-range value fails); bools take only true/false; enums take a value
// name or a number (unknown numbers are kept, unknown names fail). Any other
// mismatch fails the whole reading with a text that names the field and the
// value, and the message is left cleared.
//
// The functions are pure; they may be called from any thread.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace kit::jsonpb {

using Json = nlohmann::ordered_json;

// The reply form of `msg` as a JSON value.
gerr::Result<Json> ToJSON(const google::protobuf::Message& msg);
// The reply form of `msg` as compact text. Bytes of a text field that are not
// UTF-8 are written as U+FFFD. Fails for a Struct value that holds no kind or
// a non-finite number.
gerr::Result<std::string> Marshal(const google::protobuf::Message& msg);

// Reads `json` into `msg` (cleared first). Text from outside is better parsed
// into the plain nlohmann::json: its key lookup stays fast for objects with
// very many keys, where the ordered one's grows with the square of their count.
gerr::Result<void> FromJSON(const Json& json, google::protobuf::Message* msg);
gerr::Result<void> FromJSON(const nlohmann::json& json, google::protobuf::Message* msg);
// Parses `text` as JSON and reads it into `msg` (cleared first).
gerr::Result<void> Unmarshal(std::string_view text, google::protobuf::Message* msg);

// The name of an enum's value; a number that no value declares gives its
// decimal text ("5").
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);
template <class E>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace kit::jsonpb
