#pragma once
// Strict conversions of YAML scalars. yaml-cpp's own conversions accept
// "yes"/"on" as true, quoted numbers and hexadecimal; these do not:
//  - an integer is an unquoted decimal number ("-12", "+7") that fits the
//    field; quoted numbers, hex, octal, underscores, leading zeros and
//    fractions are refused;
//  - a boolean is an unquoted true/True/TRUE or false/False/FALSE;
//  - a text is any scalar, as written;
//  - null (also an empty value) is the field's empty value.
// Errors name the key path given, e.g. `service.port: "8080x" is not an integer`.

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace kit::config {

kit::gerr::Result<std::string> ToText(const YAML::Node& node, std::string_view key);
kit::gerr::Result<bool> ToBool(const YAML::Node& node, std::string_view key);
kit::gerr::Result<int64_t> ToInt64(const YAML::Node& node, std::string_view key, int64_t min, int64_t max);

template <std::integral T>
kit::gerr::Result<T> ToInt(const YAML::Node& node, std::string_view key) {
  static_assert(sizeof(T) <= sizeof(int64_t) && std::is_signed_v<T>, "signed fields up to 64 bits");
  auto v = ToInt64(node, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

// "a mapping", "a list", "a scalar", "null": for messages.
std::string_view KindName(const YAML::Node& node);

// True for a scalar written without quotes (its text may be a number or a boolean).
bool IsPlainScalar(const YAML::Node& node);

}  // namespace kit::config
