/*
 * Converts single YAML nodes strictly to text, boolean and bounded integer. An absent or null node
 * gives the empty value ("", false, 0). Each failure is an Error starting with the key path, as in
 * "port: \"x\" is not an integer". KindName names a node's kind for these messages.
 */
#include "kit/config/scalar.h"

#include <charconv>

namespace kit::config {

using kit::gerr::Error;
using kit::gerr::Result;

namespace {

Error KeyError(std::string_view key, std::string_view problem) {
  std::string text(key);
  text += ": ";
  text += problem;
  return Error(std::move(text));
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Null: return "null";
    // An undefined node falls through to "nothing".
    case YAML::NodeType::Undefined: break;
  }
  return "nothing";
}

// yaml-cpp tags a plain scalar "?" and a quoted one "!".
bool IsPlainScalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() != "!"; }

Result<std::string> ToText(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::unexpected(KeyError(key, "expected a text, found " + std::string(KindName(node))));
  // Any scalar is accepted, quoted or plain, so port: 8080 reads as "8080".
  return node.Scalar();
}

Result<bool> ToBool(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (!node.IsScalar())
    return std::unexpected(KeyError(key, "expected true or false, found " + std::string(KindName(node))));
  const std::string& s = node.Scalar();
  // Only plain scalars count as booleans. A quoted "true", and words such as yes or on, end in the
  // "not a boolean" error.
  if (IsPlainScalar(node)) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return std::unexpected(KeyError(key, Quoted(s) + " is not a boolean (write true or false)"));
}

Result<int64_t> ToInt64(const YAML::Node& node, std::string_view key, int64_t min, int64_t max) {
  if (!node.IsDefined() || node.IsNull()) return 0;
  if (!node.IsScalar())
    return std::unexpected(KeyError(key, "expected an integer, found " + std::string(KindName(node))));
  const std::string& s = node.Scalar();
  auto notInteger = [&] { return std::unexpected(KeyError(key, Quoted(s) + " is not an integer")); };
  // A quoted number such as "42" is refused, matching ToBool's handling of quoted scalars.
  if (!IsPlainScalar(node)) return notInteger();
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return notInteger();
  // YAML 1.1 readers take "010" as octal: refuse rather than guess.
  if (digits.size() > 1 && digits[0] == '0') return notInteger();
  // The text is rebuilt without a '+', since from_chars accepts only '-'. For example, "+7"
  // becomes "7" and "-0" becomes 0.
  std::string normal = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  // Overflow past int64 and values outside [min, max] give the same message. With min 0 and max
  // 255, "300" gives "300 does not fit (0 to 255)".
  if (ec != std::errc() || end != normal.data() + normal.size() || value < min || value > max)
    return std::unexpected(
        KeyError(key, s + " does not fit (" + std::to_string(min) + " to " + std::to_string(max) + ")"));
  return value;
}

}  // namespace kit::config
