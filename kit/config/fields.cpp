/*
 * Decodes one YAML mapping onto a record through chained calls. Each call goes through Take, which
 * records the key as asked and yields its value only when it is present and no failure is stored.
 * Conversion results pass through Keep, which stores the failure, so every later Take yields
 * nothing. UnknownKeys compares the mapping's keys with the asked list and adds the keys collected
 * from nested records by Adopt. Done reports the stored failure.
 */
#include "kit/config/fields.h"

#include <algorithm>

namespace kit::config {

using kit::gerr::Error;
using kit::gerr::Result;

Fields::Fields(const YAML::Node& node, std::string path) : node_(node), path_(std::move(path)) {
  // Undefined and null nodes are accepted and decode nothing. A scalar document such as "5" fails
  // at once: "the document: expected a mapping, found a scalar".
  if (node_.IsDefined() && !node_.IsNull() && !node_.IsMap()) {
    std::string where = path_.empty() ? "the document" : path_;
    error_ = Error(where + ": expected a mapping, found " + std::string(KindName(node_)));
  }
}

std::string Fields::Path(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }

std::optional<YAML::Node> Fields::Take(const char* key) const {
  // The key is recorded before the failure check, so keys declared after a failure are still not
  // reported as unknown.
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
  if (error_ || !node_.IsMap()) return std::nullopt;
  // The lookup goes through a const reference so that operator[] does not insert the key into the
  // node.
  const YAML::Node& map = node_;
  YAML::Node value = map[key];
  if (!value.IsDefined()) return std::nullopt;
  return value;
}

void Fields::Keep(const Result<void>& result) {
  if (!result) error_ = result.error();
}

Fields& Fields::Text(const char* key, std::string& out) {
  if (auto value = Take(key)) Keep(ToText(*value, Path(key)), out);
  return *this;
}

Fields& Fields::Bool(const char* key, bool& out) {
  if (auto value = Take(key)) Keep(ToBool(*value, Path(key)), out);
  return *this;
}

Fields& Fields::Texts(const char* key, std::vector<std::string>& out) {
  return Sequence(key, out, [](const YAML::Node& node, const std::string& path) { return ToText(node, path); });
}

Fields& Fields::BoolMap(const char* key, std::map<std::string, bool>& out) {
  auto value = Take(key);
  if (!value) return *this;
  if (value->IsNull()) {
    out.clear();
    return *this;
  }
  if (!value->IsMap()) return Fail(key, "expected a mapping, found " + std::string(KindName(*value)));
  // Entries are merged into a copy, so `out` changes only if every entry converts. For example,
  // {a: true} overlaid with {b: false} gives {a: true, b: false}.
  std::map<std::string, bool> merged = out;
  for (const auto& entry : *value) {
    auto name = ToText(entry.first, Path(key));
    if (!name) {
      error_ = name.error();
      return *this;
    }
    auto flag = ToBool(entry.second, Path(key) + "." + *name);
    if (!flag) {
      error_ = flag.error();
      return *this;
    }
    merged[*name] = *flag;
  }
  out = std::move(merged);
  return *this;
}

Fields& Fields::With(const char* key, const std::function<Result<void>(const YAML::Node&, const std::string&)>& fn) {
  if (auto value = Take(key)) Keep(fn(*value, Path(key)));
  return *this;
}

Fields& Fields::Fail(const char* key, const std::string& problem) {
  if (!error_) error_ = Error(Path(key) + ": " + problem);
  return *this;
}

void Fields::Adopt(const Fields& child) {
  // The child's list already includes its own nested records, so unknown keys collect from every
  // depth.
  for (UnknownKey& key : child.UnknownKeys()) nested_unknown_.push_back(std::move(key));
}

std::vector<UnknownKey> Fields::UnknownKeys() const {
  std::vector<UnknownKey> unknown;
  if (node_.IsMap()) {
    for (const auto& entry : node_) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      if (std::find(asked_.begin(), asked_.end(), key) != asked_.end()) continue;
      // `known` is a copy of the keys asked for when this is called.
      unknown.push_back({Path(key.c_str()), path_, asked_});
    }
  }
  unknown.insert(unknown.end(), nested_unknown_.begin(), nested_unknown_.end());
  return unknown;
}

Result<void> Fields::Done() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace kit::config
