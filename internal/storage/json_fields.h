#pragma once
// Strict decoding of the state files' JSON: a key that is absent or null
// leaves the field alone, a value of another type (a quoted number, a float
// for an integer, a number for a text) is an error naming the key.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace internal::storage::jsonfields {

// An object, or null (which decodes to an empty record).
kit::gerr::Result<nlohmann::json> ParseObject(std::string_view text);

// Reads fields of one object; the first failure is kept and later reads are skipped.
//   Fields f(obj); f.Text("ip", host.Ip).Int("port", host.Port); return f.Done();
class Fields {
 public:
  explicit Fields(const nlohmann::json& obj) : obj_(obj) {}
  Fields& Text(const char* key, std::string& out);
  Fields& Int(const char* key, int& out);
  Fields& Int64(const char* key, int64_t& out);
  Fields& Bool(const char* key, bool& out);
  kit::gerr::Result<void> Done() const;

 private:
  // The value under `key` when it is to be decoded: present, not null, no earlier failure.
  const nlohmann::json* Take(const char* key) const;
  template <class T>
  Fields& Integer(const char* key, T& out);

  const nlohmann::json& obj_;
  std::optional<kit::gerr::Error> error_;
};

// Compact, no trailing line break; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string Dump(const nlohmann::ordered_json& value);

}  // namespace internal::storage::jsonfields
