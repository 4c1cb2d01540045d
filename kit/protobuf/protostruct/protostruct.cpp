/*
 * Converts between nlohmann::json values and the protocol-buffers Struct and Value types. ToStruct
 * and ToValue call each other on the way in, and DecodeToMap and DecodeValue on the way out. Empty
 * and null inputs give no value at the top level. Inside an object or array, OrNull turns them
 * into explicit nulls, so member keys and element positions survive.
 */
#include "kit/protobuf/protostruct/protostruct.h"

#include <stdexcept>

namespace kit::protobuf::protostruct {

namespace pb = google::protobuf;

namespace {

// A member or element that converts to none stays as an explicit null.
pb::Value OrNull(std::optional<pb::Value> value) {
  if (value) return std::move(*value);
  pb::Value null;
  null.set_null_value(pb::NULL_VALUE);
  return null;
}

}  // namespace

std::optional<pb::Struct> ToStruct(const nlohmann::json& map) {
  // An empty object gives none, so "{}" and null both end up as an absent Struct.
  if (!map.is_object() || map.empty()) return std::nullopt;
  pb::Struct out;
  auto& fields = *out.mutable_fields();
  for (const auto& [key, member] : map.items()) fields[key] = OrNull(ToValue(member));
  return out;
}

std::optional<pb::Value> ToValue(const nlohmann::json& value) {
  pb::Value out;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return std::nullopt;
    case nlohmann::json::value_t::boolean: out.set_bool_value(value.get<bool>()); return out;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // All three number kinds go through double, so an integer above 2^53, such as
    // 9007199254740993, comes back as 9007199254740992.
    case nlohmann::json::value_t::number_float: out.set_number_value(value.get<double>()); return out;
    case nlohmann::json::value_t::string: out.set_string_value(value.get<std::string>()); return out;
    case nlohmann::json::value_t::array: {
      if (value.empty()) return std::nullopt;
      auto* list = out.mutable_list_value();
      for (const auto& element : value) *list->add_values() = OrNull(ToValue(element));
      return out;
    }
    case nlohmann::json::value_t::object: {
      auto s = ToStruct(value);
      if (!s) return std::nullopt;
      *out.mutable_struct_value() = std::move(*s);
      return out;
    }
    // This is reached only by the value types not listed above, such as binary, which are kept as
    // their dumped JSON text.
    default: out.set_string_value(value.dump()); return out;
  }
}

nlohmann::json DecodeToMap(const pb::Struct* s) {
  if (s == nullptr) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  // nlohmann::json stores object members sorted by key, whatever order the Struct's map yields
  // them in.
  for (const auto& [key, value] : s->fields()) out[key] = DecodeValue(value);
  return out;
}

nlohmann::json DecodeValue(const pb::Value& value) {
  switch (value.kind_case()) {
    case pb::Value::kNullValue: return nullptr;
    case pb::Value::kNumberValue: return value.number_value();
    case pb::Value::kStringValue: return value.string_value();
    case pb::Value::kBoolValue: return value.bool_value();
    case pb::Value::kStructValue: return DecodeToMap(&value.struct_value());
    case pb::Value::kListValue: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value.list_value().values()) out.push_back(DecodeValue(element));
      return out;
    }
    case pb::Value::KIND_NOT_SET: break;
  }
  // A Value with no kind set breaks out of the switch and lands here.
  throw std::logic_error("protostruct: unknown kind");
}

}  // namespace kit::protobuf::protostruct
