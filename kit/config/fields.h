#pragma once
// Decoding a YAML mapping onto an existing record, key by key, the way a later
// configuration file is laid over an earlier one:
//  - a key that is absent leaves the field as it is;
//  - a key given as null (or with no value) resets the field to its empty value;
//  - a nested record merges key by key, a map gains or replaces entries;
//  - a list is replaced as a whole;
//  - keys the record does not declare are ignored, and listed by
//    UnknownKeys() (nested records' included) for a caller that warns of them.
// Scalars go through the strict conversions of scalar.h. The first failure is
// kept (naming the full key path) and every later call is skipped:
//
//   Result<void> ApplyYaml(Fields& f, ServiceConfig& s) {
//     return f.Text("ip", s.ip).Int("port", s.port).Done();
//   }

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/scalar.h"
#include "kit/gerr/error.h"

namespace kit::config {

// A key that a record's decoding did not ask for.
struct UnknownKey {
  std::string path;                // full key path: "service.prot", "hosts[0].nmae"
  std::string record;              // the record's key path: "service" ("" at the top)
  std::vector<std::string> known;  // the keys that record reads, in the order it asks for them
};

class Fields {
 public:
  // `node` is the mapping of a record at key path `path` ("" at the top); a
  // null node changes nothing, anything but a mapping is an error.
  Fields(const YAML::Node& node, std::string path);

  Fields& Text(const char* key, std::string& out);
  Fields& Bool(const char* key, bool& out);
  template <std::integral T>
  Fields& Int(const char* key, T& out) {
    if (auto value = Take(key)) Keep(ToInt<T>(*value, Path(key)), out);
    return *this;
  }
  // A list of texts, replaced whole.
  Fields& Texts(const char* key, std::vector<std::string>& out);
  // A map of texts to booleans, merged entry by entry (null resets the whole map).
  Fields& BoolMap(const char* key, std::map<std::string, bool>& out);

  // A nested record: `apply(Fields&, Rec&)` decodes its keys.
  template <class Rec, class Apply>
  Fields& Record(const char* key, Rec& out, Apply apply) {
    if (auto value = Take(key)) {
      if (value->IsNull()) {
        out = Rec{};
      } else {
        Fields child(*value, Path(key));
        Keep(child.Done().has_value() ? apply(child, out) : child.Done());
        Adopt(child);
      }
    }
    return *this;
  }
  // Like Record, for a field that tells "absent" from "empty"; null clears it.
  template <class Rec, class Apply>
  Fields& Optional(const char* key, std::optional<Rec>& out, Apply apply) {
    if (auto value = Take(key)) {
      if (value->IsNull()) {
        out.reset();
      } else {
        if (!out) out.emplace();
        Record(key, *out, apply);
      }
    }
    return *this;
  }
  // A list of records, replaced whole; each item is decoded onto a fresh Rec.
  template <class Rec, class Apply>
  Fields& List(const char* key, std::vector<Rec>& out, Apply apply) {
    return Sequence(key, out,
                    [this, &apply](const YAML::Node& node, const std::string& path) -> kit::gerr::Result<Rec> {
                      Fields item(node, path);
                      Rec rec{};
                      auto ok = item.Done().has_value() ? apply(item, rec) : item.Done();
                      Adopt(item);
                      if (!ok) return std::unexpected(ok.error());
                      return rec;
                    });
  }
  // A list replaced whole (null empties it); `item(const YAML::Node&, const
  // std::string& itemPath)` returns Result<T> for each entry.
  template <class T, class Item>
  Fields& Sequence(const char* key, std::vector<T>& out, Item item) {
    auto value = Take(key);
    if (!value) return *this;
    if (value->IsNull()) {
      out.clear();
      return *this;
    }
    if (!value->IsSequence()) return Fail(key, "expected a list, found " + std::string(KindName(*value)));
    std::vector<T> items;
    for (std::size_t i = 0; i < value->size(); ++i) {
      kit::gerr::Result<T> decoded = item((*value)[i], Path(key) + "[" + std::to_string(i) + "]");
      if (!decoded) {
        error_ = decoded.error();
        return *this;
      }
      items.push_back(std::move(*decoded));
    }
    out = std::move(items);
    return *this;
  }
  // Any other decoding: `fn(const YAML::Node& value, const std::string& keyPath)`
  // returns Result<void>; it is called for a present key, null included.
  Fields& With(const char* key,
               const std::function<kit::gerr::Result<void>(const YAML::Node&, const std::string&)>& fn);

  // Records a failure at `key` (for checks across fields).
  Fields& Fail(const char* key, const std::string& problem);

  kit::gerr::Result<void> Done() const;
  const std::string& path() const { return path_; }
  // The keys of this mapping that no call above asked for, and those of the
  // nested records decoded so far (Record, Optional, List), in the order met.
  // Entries of a BoolMap and values read by With are not records: their keys
  // are never unknown.
  std::vector<UnknownKey> UnknownKeys() const;
  // The full key path of `key` in this record.
  std::string Path(const char* key) const;

 private:
  // The value under `key` when it is to be decoded: present, and no earlier failure.
  std::optional<YAML::Node> Take(const char* key) const;
  void Keep(const kit::gerr::Result<void>& result);
  // Takes over the unknown keys of a nested record's decoding.
  void Adopt(const Fields& child);
  template <class T>
  void Keep(const kit::gerr::Result<T>& result, T& out) {
    if (result)
      out = *result;
    else
      error_ = result.error();
  }

  YAML::Node node_;
  std::string path_;
  std::optional<kit::gerr::Error> error_;
  mutable std::vector<std::string> asked_;  // keys asked for, in order, each once
  std::vector<UnknownKey> nested_unknown_;  // of the nested records decoded
};

}  // namespace kit::config
