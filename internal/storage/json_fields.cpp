/*
 * Parses state-file text and reads typed fields from the resulting object; each Fields reader goes
 * through Take, which stops handing out values once error_ holds a failure, so a chain of reads
 * reports only its first problem at Done.
 */
#include "internal/storage/json_fields.h"

#include <limits>

namespace internal::storage::jsonfields {

using kit::gerr::Error;
using kit::gerr::Result;
using nlohmann::json;

namespace {

// For a string under "port" read as an integer this gives: cannot decode string into integer field
// "port".
Error WrongType(const char* key, const json& value, std::string_view want) {
  return Error(std::string("cannot decode ") + value.type_name() + " into " + std::string(want) + " field \"" + key +
               "\"");
}

Error Overflow(const char* key, const json& value) {
  return Error("number " + value.dump() + " overflows field \"" + key + "\"");
}

}  // namespace

Result<json> ParseObject(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // Not only parse_error: a number beyond double range ("1e400") throws out_of_range.
    return std::unexpected(Error(e.what()));
  }
  // Arrays, strings, numbers and booleans are refused; null passes and later reads nothing.
  if (!doc.is_object() && !doc.is_null())
    return std::unexpected(Error(std::string("cannot decode ") + doc.type_name() + " into an object"));
  return doc;
}

const json* Fields::Take(const char* key) const {
  // With a null document every read is skipped and each output keeps its prior value.
  if (error_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
Fields& Fields::Integer(const char* key, T& out) {
  const json* v = Take(key);
  if (v == nullptr) return *this;
  // The parser stores non-negative integers as unsigned, so 22 lands here and only the upper bound
  // matters; 3000000000 for a 32-bit int exceeds 2147483647 and becomes an overflow error.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      error_ = Overflow(key, *v);
    else
      out = static_cast<T>(u);
  } else if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max()))
      error_ = Overflow(key, *v);
    else
      out = static_cast<T>(i);
  } else {
    // Floats, even 22.0, and quoted numbers land here.
    error_ = WrongType(key, *v, "integer");
  }
  return *this;
}

Fields& Fields::Text(const char* key, std::string& out) {
  const json* v = Take(key);
  if (v == nullptr) return *this;
  if (v->is_string())
    out = v->get<std::string>();
  else
    error_ = WrongType(key, *v, "text");
  return *this;
}

Fields& Fields::Int(const char* key, int& out) { return Integer(key, out); }

Fields& Fields::Int64(const char* key, int64_t& out) { return Integer(key, out); }

Fields& Fields::Bool(const char* key, bool& out) {
  const json* v = Take(key);
  if (v == nullptr) return *this;
  if (v->is_boolean())
    out = v->get<bool>();
  else
    error_ = WrongType(key, *v, "boolean");
  return *this;
}

Result<void> Fields::Done() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace internal::storage::jsonfields
