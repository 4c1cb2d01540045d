/*
 * Converts protobuf messages to and from JSON through reflection, in the proto3 JSON mapping.
 * Writer walks a message's fields and renders each by its C++ type, handling Struct, Value,
 * ListValue and Any through their generated classes and sorting map entries and Struct members so
 * output order is stable. Reader walks a JSON value into a message, matching keys to fields by
 * JSON name or declared name, and keeps a dotted path and a nesting depth so errors name the
 * failing field and overly deep input is refused. Read clears the message before reading and again
 * when reading fails.
 */
#include "kit/jsonpb/jsonpb.h"
#include "kit/jsonx/jsonx.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/jsonpb/base64.h"

namespace kit::jsonpb {
namespace {

namespace pb = google::protobuf;
using gerr::Fail;
using gerr::Result;
using Int = __int128;  // wide enough for every protobuf integer type

constexpr std::string_view kStruct = "google.protobuf.Struct";
constexpr std::string_view kValue = "google.protobuf.Value";
constexpr std::string_view kListValue = "google.protobuf.ListValue";
constexpr std::string_view kAny = "google.protobuf.Any";
constexpr std::string_view kEmpty = "google.protobuf.Empty";
// A field of this enum type is written as JSON null whatever number it holds.
constexpr std::string_view kNullValue = "google.protobuf.NullValue";

// Well-known types whose JSON form is not an object of their fields; inside an
// Any they travel under the key "value".
bool HasOwnJSONForm(std::string_view full_name) {
  return full_name == kStruct || full_name == kValue || full_name == kListValue || full_name == kAny ||
         full_name == kEmpty;
}

// A short rendering of an offending JSON value for error texts. Containers
// are not rendered: they may be nested deeper than a recursive dump can go.
template <class J>
std::string Show(const J& value) {
  // Empty containers cost nothing to show exactly; nonempty ones get only a marker.
  if (value.is_array()) return value.empty() ? "[]" : "[...]";
  if (value.is_object()) return value.empty() ? "{}" : "{...}";
  // The replace handler keeps invalid UTF-8 inside a string from making the dump throw while an
  // error text is built; long renderings are cut to 64 bytes plus "...".
  std::string text = value.dump(-1, ' ', false, J::error_handler_t::replace);
  constexpr size_t kMax = 64;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

// Works on a generated well-known type through its own class; a message of
// the same type from another factory is copied through the wire form.
template <class T>
const T& AsGenerated(const pb::Message& msg, T& scratch) {
  // A generated message passes the cast and is used directly; a dynamic message of the same full
  // name fails it and is round-tripped through serialization into `scratch`, which the caller must
  // keep alive as long as the returned reference is used.
  if (const T* typed = dynamic_cast<const T*>(&msg)) return *typed;
  scratch.ParseFromString(msg.SerializeAsString());
  return scratch;
}

// ---------------------------------------------------------------- writing

// Whole numbers are written without a fraction: 12345.0 becomes 12345.
Json NumberJSON(double d) {
  // Below 9.2e18 in magnitude the cast to int64 cannot overflow; larger whole numbers stay
  // doubles. 3.0 becomes 3, while 3.5 and 1e19 stay floating.
  constexpr double kLimit = 9.2e18;  // safely inside int64
  if (d == std::trunc(d) && std::fabs(d) < kLimit) return Json(static_cast<int64_t>(d));
  return Json(d);
}

// A double field's value; the proto3 mapping writes non-finite numbers as text.
Json DoubleFieldJSON(double d) {
  // Checked before NumberJSON, since NaN and the infinities have no JSON number form.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return NumberJSON(d);
}

// A float written by its shortest decimal form (0.1f stays 0.1).
Json FloatFieldJSON(float f) {
  // Widening keeps NaN and the infinities, so non-finite floats reuse the double rules.
  if (!std::isfinite(f)) return DoubleFieldJSON(f);
  char buf[32];
  // Printing the float at its own shortest form and reparsing that text as a double gives the
  // decimal a reader expects: 0.1f widened directly is 0.100000001490116..., but to_chars gives
  // "0.1", which parses to the double 0.1. If printing fails, the plainly widened value is kept.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return NumberJSON(d);
}

// Holds no state; Message dispatches on the full name, and Fields, Field, Single and Map recurse
// back into Message for each nested message. The first error stops the walk and travels up as the
// Result.
class Writer {
 public:
  Result<Json> Message(const pb::Message& msg) {
    const pb::Descriptor* type = msg.GetDescriptor();
    const std::string& name = type->full_name();
    // Each well-known type is matched by full name rather than by class, so dynamic messages of
    // these types are rendered the same way as generated ones.
    if (name == kStruct) {
      pb::Struct scratch;
      return StructJSON(AsGenerated(msg, scratch));
    }
    if (name == kValue) {
      pb::Value scratch;
      return ValueJSON(AsGenerated(msg, scratch));
    }
    if (name == kListValue) {
      pb::ListValue scratch;
      return ListJSON(AsGenerated(msg, scratch));
    }
    if (name == kAny) {
      pb::Any scratch;
      return AnyJSON(AsGenerated(msg, scratch));
    }
    // Any other message, Empty included, becomes an object of its fields; Empty has none, so it
    // gives {}.
    Json out = Json::object();
    if (auto status = Fields(msg, out); !status) return std::unexpected(status.error());
    return out;
  }

 private:
  // Appends every field of `msg` to `out`, in declaration order.
  Result<void> Fields(const pb::Message& msg, Json& out) {
    const pb::Descriptor* type = msg.GetDescriptor();
    const pb::Reflection* refl = msg.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* field = type->field(i);
      // Of a oneof only the member that is set is written.
      if (field->real_containing_oneof() != nullptr && !refl->HasField(msg, field)) continue;
      // Every field that is not an unset oneof member is written, so unset scalars appear with
      // their default values.
      auto value = Field(msg, refl, field);
      if (!value) return std::unexpected(value.error());
      // Keys use the declared field name, not json_name, so a field foo_bar is written as
      // "foo_bar".
      out[field->name()] = std::move(*value);
    }
    return {};
  }

  Result<Json> Field(const pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* field) {
    // Maps are checked first because a map field is also a repeated field.
    if (field->is_map()) return Map(msg, refl, field);
    if (field->is_repeated()) {
      Json out = Json::array();
      const int n = refl->FieldSize(msg, field);
      for (int i = 0; i < n; ++i) {
        auto element = Single(msg, refl, field, i);
        if (!element) return element;
        out.push_back(std::move(*element));
      }
      return out;
    }
    // An unset singular message field is written as null rather than as an object of default
    // values.
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !refl->HasField(msg, field)) return Json(nullptr);
    return Single(msg, refl, field, -1);
  }

  // One value of a field: the singular value when index < 0, else element `index`.
  Result<Json> Single(const pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* field, int index) {
    const bool rep = index >= 0;
    using F = pb::FieldDescriptor;
    switch (field->cpp_type()) {
      // 32-bit integers fit a JSON number exactly and are written as numbers.
      case F::CPPTYPE_INT32: return Json(rep ? refl->GetRepeatedInt32(msg, field, index) : refl->GetInt32(msg, field));
      case F::CPPTYPE_UINT32:
        return Json(rep ? refl->GetRepeatedUInt32(msg, field, index) : refl->GetUInt32(msg, field));
      case F::CPPTYPE_INT64:  // 64-bit integers are text in the proto3 mapping
        // 2^63-1 would lose digits as a JSON double, so 64-bit integers go out as decimal strings,
        // e.g. "9223372036854775807".
        return Json(std::to_string(rep ? refl->GetRepeatedInt64(msg, field, index) : refl->GetInt64(msg, field)));
      case F::CPPTYPE_UINT64:
        return Json(std::to_string(rep ? refl->GetRepeatedUInt64(msg, field, index) : refl->GetUInt64(msg, field)));
      case F::CPPTYPE_DOUBLE:
        return DoubleFieldJSON(rep ? refl->GetRepeatedDouble(msg, field, index) : refl->GetDouble(msg, field));
      case F::CPPTYPE_FLOAT:
        return FloatFieldJSON(rep ? refl->GetRepeatedFloat(msg, field, index) : refl->GetFloat(msg, field));
      case F::CPPTYPE_BOOL: return Json(rep ? refl->GetRepeatedBool(msg, field, index) : refl->GetBool(msg, field));
      case F::CPPTYPE_STRING: {
        std::string scratch;
        // `scratch` gives reflection somewhere to build the string when it cannot hand out a
        // reference to stored data; `text` may refer to it, so it must outlive every use of `text`
        // in this block.
        const std::string& text = rep ? refl->GetRepeatedStringReference(msg, field, index, &scratch)
                                      : refl->GetStringReference(msg, field, &scratch);
        if (field->type() == F::TYPE_BYTES) return Json(Base64Encode(text));
        return Json(text);
      }
      case F::CPPTYPE_ENUM: {
        const int number = rep ? refl->GetRepeatedEnumValue(msg, field, index) : refl->GetEnumValue(msg, field);
        if (field->enum_type()->full_name() == kNullValue) return Json(nullptr);
        const pb::EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
        // A number the enum does not declare is written as the bare number instead of a name.
        if (value == nullptr) return Json(number);
        return Json(value->name());
      }
      case F::CPPTYPE_MESSAGE:
        return Message(rep ? refl->GetRepeatedMessage(msg, field, index) : refl->GetMessage(msg, field));
    }
    // Reached only for a cpp_type the switch does not list.
    return Fail("field " + field->name() + " has an unsupported type");
  }

  // A map field as an object, entries in ascending key order.
  Result<Json> Map(const pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* field) {
    // Map entries are read as repeated entry messages with a key field and a value field; each key
    // is kept both as a number for ordering and as the text that becomes the JSON key.
    const pb::FieldDescriptor* key_field = field->message_type()->map_key();
    const pb::FieldDescriptor* value_field = field->message_type()->map_value();
    struct Entry {
      Int number;
      std::string text;
      Json value;
    };
    std::vector<Entry> entries;
    const int n = refl->FieldSize(msg, field);
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = refl->GetRepeatedMessage(msg, field, i);
      const pb::Reflection* eref = entry.GetReflection();
      Entry e{0, {}, {}};
      using F = pb::FieldDescriptor;
      switch (key_field->cpp_type()) {
        case F::CPPTYPE_STRING: e.text = eref->GetString(entry, key_field); break;
        case F::CPPTYPE_BOOL:
          e.number = eref->GetBool(entry, key_field);
          e.text = e.number ? "true" : "false";
          break;
        case F::CPPTYPE_INT32: e.number = eref->GetInt32(entry, key_field); break;
        case F::CPPTYPE_UINT32: e.number = eref->GetUInt32(entry, key_field); break;
        case F::CPPTYPE_INT64: e.number = eref->GetInt64(entry, key_field); break;
        case F::CPPTYPE_UINT64: e.number = eref->GetUInt64(entry, key_field); break;
        default: return Fail("map field " + field->name() + " has an unsupported key type");
      }
      // Numeric keys get their text here, after the switch; bool keys already have theirs. A
      // negative key is printed as its magnitude with a '-' prefix: -5 gives "5" and then "-5".
      // The magnitude of any int64, 2^63 for the minimum included, fits in uint64.
      if (e.text.empty() && key_field->cpp_type() != F::CPPTYPE_STRING) {
        const bool negative = e.number < 0;
        auto magnitude = static_cast<unsigned __int128>(negative ? -e.number : e.number);
        e.text = std::to_string(static_cast<uint64_t>(magnitude));
        if (negative) e.text.insert(0, "-");
      }
      auto value = Single(entry, eref, value_field, -1);
      if (!value) return value;
      e.value = std::move(*value);
      entries.push_back(std::move(e));
    }
    // String keys sort by the bytes of their text, numeric and bool keys by value, so key 2 comes
    // before key 10 even though "10" < "2" as text.
    const bool by_text = key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING;
    std::sort(entries.begin(), entries.end(),
              [by_text](const Entry& a, const Entry& b) { return by_text ? a.text < b.text : a.number < b.number; });
    Json out = Json::object();
    for (auto& e : entries) out[e.text] = std::move(e.value);
    return out;
  }

  // The Struct map gives no stable order, so members are gathered as pointers and sorted by key
  // before writing; each value goes through ValueJSON, which recurses for nested structs and
  // lists.
  Result<Json> StructJSON(const pb::Struct& s) {
    std::vector<const pb::MapPair<std::string, pb::Value>*> members;
    members.reserve(s.fields_size());
    for (const auto& member : s.fields()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (const auto* member : members) {
      auto value = ValueJSON(member->second);
      if (!value) return value;
      out[member->first] = std::move(*value);
    }
    return out;
  }

  Result<Json> ListJSON(const pb::ListValue& list) {
    Json out = Json::array();
    for (const pb::Value& v : list.values()) {
      auto value = ValueJSON(v);
      if (!value) return value;
      out.push_back(std::move(*value));
    }
    return out;
  }

  Result<Json> ValueJSON(const pb::Value& v) {
    switch (v.kind_case()) {
      case pb::Value::kNullValue: return Json(nullptr);
      case pb::Value::kNumberValue:
        // A JSON number cannot be NaN or infinite, so such a Struct number fails the conversion
        // rather than being written as text the way a double field is.
        if (!std::isfinite(v.number_value())) return Fail("a Struct value holds a number that is not finite");
        return NumberJSON(v.number_value());
      case pb::Value::kStringValue: return Json(v.string_value());
      case pb::Value::kBoolValue: return Json(v.bool_value());
      case pb::Value::kStructValue: return StructJSON(v.struct_value());
      case pb::Value::kListValue: return ListJSON(v.list_value());
      case pb::Value::KIND_NOT_SET: break;
    }
    // A Value with no kind set fails the whole conversion.
    return Fail("a Struct value holds no kind");
  }

  Result<Json> AnyJSON(const pb::Any& any) {
    // An Any with neither a URL nor a value is the default one and is written as {}.
    if (any.type_url().empty() && any.value().empty()) return Json::object();
    const std::string& url = any.type_url();
    // The type name is the text after the last '/': "type.googleapis.com/foo.Bar" gives "foo.Bar".
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole URL is used.
    const std::string name = url.substr(url.rfind('/') + 1);
    // Only message types in the generated pool can be unpacked.
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    const pb::Message* prototype =
        type == nullptr ? nullptr : pb::MessageFactory::generated_factory()->GetPrototype(type);
    if (prototype == nullptr) return Fail("no message type is known for the Any type " + url);
    std::unique_ptr<pb::Message> inner(prototype->New());
    if (!inner->ParseFromString(any.value())) return Fail("an Any's value does not decode as " + name);
    Json out = Json::object();
    out["@type"] = url;
    // Types with their own JSON form nest under "value"; any other type has its fields written
    // beside "@type" in the same object.
    if (HasOwnJSONForm(name)) {
      auto value = Message(*inner);
      if (!value) return value;
      out["value"] = std::move(*value);
      return out;
    }
    if (auto status = Fields(*inner, out); !status) return std::unexpected(status.error());
    return out;
  }
};

// ---------------------------------------------------------------- reading

template <class Json>
const char* TypeOf(const Json& v) {
  // Names a JSON kind for the "want ..., got ..." part of error texts.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// True when `s` is a JSON number exactly, without surrounding space.
bool IsNumberText(std::string_view s) {
  // Follows the JSON number grammar: an optional '-', a single 0 or digits without a leading zero,
  // an optional fraction and an optional exponent. "-0.5e+3" passes; "01", "+1", "1." and " 1"
  // fail.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// An integral value from a JSON number, or from a string that holds one.
// 22, 22.0, 2.2e1 and "22" all give 22; 22.5 gives nothing.
template <class Json>
std::optional<Int> IntegerOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return Int(v.template get<int64_t>());
    case Json::value_t::number_unsigned: return Int(v.template get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.template get<double>();
      constexpr double kTwo64 = 18446744073709551616.0;
      // A double must be finite, whole and below 2^64 in magnitude; converting through uint64 of
      // the magnitude keeps it exact, so 2.2e1, parsed as 22.0, gives 22.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= kTwo64) return std::nullopt;
      return d < 0 ? -Int(static_cast<uint64_t>(-d)) : Int(static_cast<uint64_t>(d));
    }
    case Json::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      // The grammar check comes first so the parser cannot accept surrounding space or other JSON;
      // the text is then parsed with exceptions off and judged by the number rules, so "22.5"
      // still gives nothing.
      if (!IsNumberText(s)) return std::nullopt;
      Json parsed = Json::parse(s, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_number()) return std::nullopt;
      return IntegerOf(parsed);
    }
    default: return std::nullopt;
  }
}

template <class Json>
std::optional<double> DoubleOf(const Json& v) {
  // Accepts numbers, the three non-finite names the writer uses, and strings holding a JSON
  // number: "1.5" gives 1.5.
  if (v.is_number()) return v.template get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.template get_ref<const std::string&>();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (!IsNumberText(s)) return std::nullopt;
  Json parsed = Json::parse(s, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_number()) return std::nullopt;
  return parsed.template get<double>();
}

// Deeper input is refused rather than read by ever deeper recursion.
constexpr int kMaxDepth = 100;

// Works on either JSON type: requests are parsed into the sorted one, whose
// key lookup stays fast for objects with very many keys.
template <class Json>
class Reader {
 public:
  // Each message level raises the depth for its scope. Value, Struct and ListValue accept other
  // JSON shapes, so they are routed before the object check; Any is checked after it, since its
  // JSON form is always an object.
  Result<void> Message(const Json& json, pb::Message* msg) {
    Deeper deeper(depth_);
    if (depth_ > kMaxDepth) return TooDeep();
    const std::string& name = msg->GetDescriptor()->full_name();
    if (name == kStruct || name == kValue || name == kListValue) return WellKnown(json, msg, name);
    if (!json.is_object()) return Invalid("message", json, "an object");
    if (name == kAny) return Any(json, msg);
    return Fields(json, msg);
  }

 private:
  std::string path_;  // names the value being read, for error texts
  // Counts the message and Value levels currently open; Deeper keeps it balanced on every return,
  // early ones included.
  int depth_ = 0;

  // Raises the counter when built and lowers it when destroyed, so an error returned from deep
  // inside still leaves the depth correct.
  class Deeper {
   public:
    explicit Deeper(int& depth) : depth_(depth) { ++depth_; }
    ~Deeper() { --depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;

   private:
    int& depth_;
  };

  std::unexpected<gerr::Error> TooDeep() const {
    return Fail("JSON nested more than " + std::to_string(kMaxDepth) + " levels deep at " + Where());
  }

  // Below the top level this reads, for example, "field items[2].name".
  std::string Where() const { return path_.empty() ? std::string("the top-level value") : "field " + path_; }

  // Builds texts such as: invalid value for int32 field count: "abc"; with `wanted` set it adds
  // (want an array, got a string).
  std::unexpected<gerr::Error> Invalid(std::string_view kind, const Json& value, std::string_view wanted = {}) {
    std::string text = "invalid value for " + std::string(kind) + " " + Where() + ": " + Show(value);
    if (!wanted.empty()) text += " (want " + std::string(wanted) + ", got " + TypeOf(value) + ")";
    return Fail(std::move(text));
  }

  // Keeps `path_` naming the value being read while a nested read runs.
  class Step {
   public:
    // Remembers the path length so the destructor can cut the path back to it, even when the
    // nested read returns early with an error. Element steps start with '[' and take no dot:
    // "items" then "[2]" gives "items[2]".
    Step(std::string& path, std::string_view name) : path_(path), size_(path.size()) {
      if (!path_.empty() && !name.starts_with('[')) path_ += '.';
      path_ += name;
    }
    ~Step() { path_.resize(size_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    std::string& path_;
    size_t size_;
  };

  // Keys that match no field are ignored.
  Result<void> Fields(const Json& json, pb::Message* msg) {
    const pb::Descriptor* type = msg->GetDescriptor();
    const int count = type->field_count();
    // For each field, the value to read and whether it came under the JSON
    // name, which beats the declared name whatever the key order.
    struct Pick {
      const Json* value = nullptr;
      bool by_json_name = false;
    };
    std::vector<Pick> picks(count);
    // For each key, fields are scanned in declaration order and the first whose JSON name or
    // declared name matches takes it. If both "fooBar" and "foo_bar" appear, "fooBar" wins
    // whichever comes first; of two keys matching by the same kind of name, the later one is kept.
    for (const auto& [key, value] : json.items()) {
      for (int i = 0; i < count; ++i) {
        const pb::FieldDescriptor* field = type->field(i);
        if (field->json_name() == key) {
          picks[i] = {&value, true};
          break;
        }
        if (field->name() == key) {
          if (!picks[i].by_json_name) picks[i] = {&value, false};
          break;
        }
      }
    }
    // Fields are read in declaration order, not key order, each under its own Step so an error
    // names it.
    for (int i = 0; i < count; ++i) {
      if (picks[i].value == nullptr) continue;
      const pb::FieldDescriptor* field = type->field(i);
      Step step(path_, field->name());
      if (auto status = Field(*picks[i].value, msg, field); !status) return status;
    }
    return {};
  }

  static bool IsValueType(const pb::FieldDescriptor* field) {
    return field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && field->message_type()->full_name() == kValue;
  }

  Result<void> Field(const Json& value, pb::Message* msg, const pb::FieldDescriptor* field) {
    // Null means "leave unset" for every field except a singular google.protobuf.Value, where it
    // is read as a null Value.
    if (value.is_null() && !(IsValueType(field) && !field->is_repeated())) return {};
    if (field->is_map()) return Map(value, msg, field);
    if (field->is_repeated()) {
      // A repeated field needs an array; a null element is refused unless the elements are Value,
      // for which null is a valid element.
      if (!value.is_array()) return Invalid("repeated", value, "an array");
      for (size_t i = 0; i < value.size(); ++i) {
        Step step(path_, "[" + std::to_string(i) + "]");
        if (value[i].is_null() && !IsValueType(field)) return Invalid("list element", value[i]);
        if (auto status = Single(value[i], msg, field, true); !status) return status;
      }
      return {};
    }
    return Single(value, msg, field, false);
  }

  Result<void> Map(const Json& value, pb::Message* msg, const pb::FieldDescriptor* field) {
    if (!value.is_object()) return Invalid("map", value, "an object");
    const pb::Reflection* refl = msg->GetReflection();
    const pb::FieldDescriptor* key_field = field->message_type()->map_key();
    const pb::FieldDescriptor* value_field = field->message_type()->map_value();
    for (const auto& [key, member] : value.items()) {
      Step step(path_, "[" + key + "]");
      pb::Message* entry = refl->AddMessage(msg, field);
      // A JSON key is always a string, which Single never reads as a bool, so bool keys accept
      // only the exact texts "true" and "false". Other keys are read by their key field's type, so
      // for an int32 key "7" gives 7 through IntegerOf's string path and "7.5" fails.
      if (key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
        if (key != "true" && key != "false") return Invalid("map key", Json(key));
        entry->GetReflection()->SetBool(entry, key_field, key == "true");
      } else if (auto status = Single(Json(key), entry, key_field, false); !status) {
        return status;
      }
      // A null value leaves the entry holding only its key, so the map gets that key with the
      // value type's default.
      if (member.is_null() && !IsValueType(value_field)) continue;
      if (auto status = Single(member, entry, value_field, false); !status) return status;
    }
    return {};
  }

  // The value is widened to __int128 first, so the range check against T's limits is exact for
  // every 32- and 64-bit type: 4294967296 fails for uint32 and -1 fails for uint64.
  template <class T>
  Result<void> ReadInteger(const Json& v, pb::Message* msg, const pb::FieldDescriptor* field, bool add,
                           std::string_view kind) {
    auto n = IntegerOf(v);
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) return Invalid(kind, v);
    const pb::Reflection* refl = msg->GetReflection();
    const T value = static_cast<T>(*n);
    if constexpr (std::is_same_v<T, int32_t>) {
      add ? refl->AddInt32(msg, field, value) : refl->SetInt32(msg, field, value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      add ? refl->AddUInt32(msg, field, value) : refl->SetUInt32(msg, field, value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      add ? refl->AddInt64(msg, field, value) : refl->SetInt64(msg, field, value);
    } else {
      add ? refl->AddUInt64(msg, field, value) : refl->SetUInt64(msg, field, value);
    }
    return {};
  }

  // Reads one value into a singular field, or appends it to a repeated one.
  Result<void> Single(const Json& v, pb::Message* msg, const pb::FieldDescriptor* field, bool add) {
    const pb::Reflection* refl = msg->GetReflection();
    using F = pb::FieldDescriptor;
    switch (field->cpp_type()) {
      case F::CPPTYPE_INT32: return ReadInteger<int32_t>(v, msg, field, add, "int32");
      case F::CPPTYPE_UINT32: return ReadInteger<uint32_t>(v, msg, field, add, "uint32");
      case F::CPPTYPE_INT64: return ReadInteger<int64_t>(v, msg, field, add, "int64");
      case F::CPPTYPE_UINT64: return ReadInteger<uint64_t>(v, msg, field, add, "uint64");
      case F::CPPTYPE_DOUBLE: {
        auto d = DoubleOf(v);
        if (!d) return Invalid("double", v);
        add ? refl->AddDouble(msg, field, *d) : refl->SetDouble(msg, field, *d);
        return {};
      }
      case F::CPPTYPE_FLOAT: {
        auto d = DoubleOf(v);
        // Finite values beyond float's largest magnitude are refused rather than becoming
        // infinity; NaN and the infinities pass through.
        if (!d || (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max())) return Invalid("float", v);
        add ? refl->AddFloat(msg, field, float(*d)) : refl->SetFloat(msg, field, float(*d));
        return {};
      }
      case F::CPPTYPE_BOOL:
        // Only JSON true and false are accepted; the string "true" and the number 1 are refused.
        if (!v.is_boolean()) return Invalid("bool", v, "true or false");
        add ? refl->AddBool(msg, field, v.template get<bool>()) : refl->SetBool(msg, field, v.template get<bool>());
        return {};
      case F::CPPTYPE_STRING: {
        if (!v.is_string()) return Invalid(field->type() == F::TYPE_BYTES ? "bytes" : "string", v, "a string");
        std::string text = v.template get<std::string>();
        // Bytes take base64 in either alphabet, padding optional; text that does not decode is
        // reported against the bytes field.
        if (field->type() == F::TYPE_BYTES) {
          auto decoded = Base64Decode(text);
          if (!decoded) return Invalid("bytes", v, "base64 text");
          text = std::move(*decoded);
        }
        add ? refl->AddString(msg, field, std::move(text)) : refl->SetString(msg, field, std::move(text));
        return {};
      }
      case F::CPPTYPE_ENUM: {
        int number = 0;
        // A name must match a declared value exactly, case included; a number may be any int32,
        // declared or not.
        if (v.is_string()) {
          const pb::EnumValueDescriptor* value =
              field->enum_type()->FindValueByName(v.template get_ref<const std::string&>());
          if (value == nullptr) return Invalid("enum " + field->enum_type()->name(), v);
          number = value->number();
        } else if (v.is_number()) {
          auto n = IntegerOf(v);
          if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
            return Invalid("enum " + field->enum_type()->name(), v);
          }
          number = int(*n);
        } else if (v.is_null() && field->enum_type()->full_name() == kNullValue) {
          number = 0;
        } else {
          return Invalid("enum " + field->enum_type()->name(), v, "a value name or a number");
        }
        add ? refl->AddEnumValue(msg, field, number) : refl->SetEnumValue(msg, field, number);
        return {};
      }
      case F::CPPTYPE_MESSAGE: {
        // A repeated field gets a new element appended; a singular one has its submessage created
        // if absent. Both are filled by a recursive Message call, which counts depth.
        pb::Message* target = add ? refl->AddMessage(msg, field) : refl->MutableMessage(msg, field);
        return Message(v, target);
      }
    }
    return Fail("field " + field->name() + " has an unsupported type");
  }

  // Struct, Value and ListValue: any JSON of the matching shape.
  Result<void> WellKnown(const Json& json, pb::Message* msg, std::string_view name) {
    // When msg is the generated class it is filled directly; otherwise a generated scratch is
    // filled and copied into msg through the wire form, as AsGenerated does on the writing side.
    if (name == kStruct) {
      if (!json.is_object()) return Invalid("Struct", json, "an object");
      if (auto* typed = dynamic_cast<pb::Struct*>(msg)) return StructOf(json, typed);
      pb::Struct scratch;
      if (auto status = StructOf(json, &scratch); !status) return status;
      msg->ParseFromString(scratch.SerializeAsString());
      return {};
    }
    if (name == kListValue) {
      if (!json.is_array()) return Invalid("ListValue", json, "an array");
      pb::ListValue scratch;
      auto* typed = dynamic_cast<pb::ListValue*>(msg);
      if (auto status = ListOf(json, typed ? typed : &scratch); !status) return status;
      if (!typed) msg->ParseFromString(scratch.SerializeAsString());
      return {};
    }
    // Anything not Struct or ListValue here is Value, which takes JSON of any shape.
    pb::Value scratch;
    auto* typed = dynamic_cast<pb::Value*>(msg);
    if (auto status = ValueOf(json, typed ? typed : &scratch); !status) return status;
    if (!typed) msg->ParseFromString(scratch.SerializeAsString());
    return {};
  }

  // fields[key] creates the member; each value goes through ValueOf, which counts depth, so nested
  // objects and arrays stay within kMaxDepth.
  Result<void> StructOf(const Json& json, pb::Struct* out) {
    auto& fields = *out->mutable_fields();
    for (const auto& [key, member] : json.items()) {
      Step step(path_, key);
      if (auto status = ValueOf(member, &fields[key]); !status) return status;
    }
    return {};
  }

  Result<void> ListOf(const Json& json, pb::ListValue* out) {
    for (size_t i = 0; i < json.size(); ++i) {
      Step step(path_, "[" + std::to_string(i) + "]");
      if (auto status = ValueOf(json[i], out->add_values()); !status) return status;
    }
    return {};
  }

  Result<void> ValueOf(const Json& json, pb::Value* out) {
    Deeper deeper(depth_);
    if (depth_ > kMaxDepth) return TooDeep();
    switch (json.type()) {
      case Json::value_t::null: out->set_null_value(pb::NULL_VALUE); return {};
      case Json::value_t::boolean: out->set_bool_value(json.template get<bool>()); return {};
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      // Value holds every number as a double, so integer and unsigned JSON numbers are converted
      // to double here.
      case Json::value_t::number_float: out->set_number_value(json.template get<double>()); return {};
      case Json::value_t::string: out->set_string_value(json.template get<std::string>()); return {};
      case Json::value_t::object: return StructOf(json, out->mutable_struct_value());
      case Json::value_t::array: return ListOf(json, out->mutable_list_value());
      default: return Invalid("Value", json);
    }
  }

  // An empty object is the default Any and leaves msg untouched; otherwise "@type" must be present
  // and be a string.
  Result<void> Any(const Json& json, pb::Message* msg) {
    if (json.empty()) return {};
    auto type_url = json.find("@type");
    if (type_url == json.end() || !type_url->is_string()) return Invalid("Any", json, "an object with \"@type\"");
    const std::string& url = type_url->template get_ref<const std::string&>();
    const std::string name = url.substr(url.rfind('/') + 1);
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    const pb::Message* prototype =
        type == nullptr ? nullptr : pb::MessageFactory::generated_factory()->GetPrototype(type);
    if (prototype == nullptr) return Fail("no message type is known for the Any type " + url + " at " + Where());
    std::unique_ptr<pb::Message> inner(prototype->New());
    // For a type with its own JSON form the payload sits under "value", and a missing "value"
    // leaves the inner message empty; for any other type the same object's keys are read as the
    // inner fields, and unmatched keys such as "@type" are ignored by Fields.
    if (HasOwnJSONForm(name)) {
      auto value = json.find("value");
      if (value != json.end()) {
        Step step(path_, "value");
        if (auto status = Message(*value, inner.get()); !status) return status;
      }
    } else if (auto status = Fields(json, inner.get()); !status) {
      return status;
    }
    pb::Any scratch;
    auto* typed = dynamic_cast<pb::Any*>(msg);
    pb::Any* any = typed ? typed : &scratch;
    any->set_type_url(url);
    // The inner message is packed as its serialized form beside the URL; msg is then set directly
    // or through a wire copy, as in WellKnown.
    any->set_value(inner->SerializeAsString());
    if (!typed) msg->ParseFromString(scratch.SerializeAsString());
    return {};
  }
};

}  // namespace

// A fresh Writer per call, so no state carries over between calls.
Result<Json> ToJSON(const google::protobuf::Message& msg) { return Writer().Message(msg); }

// Dumps with indent -1, giving compact output with no line breaks.
Result<std::string> Marshal(const google::protobuf::Message& msg) {
  auto json = ToJSON(msg);
  if (!json) return std::unexpected(json.error());
  // Texts may hold raw command output from the hosts; a byte that is not
  // UTF-8 is written as U+FFFD rather than failing the whole reply.
  return json->dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
// One Reader per call starts at depth 0 with an empty path. msg is cleared first, so fields absent
// from the JSON are left at their defaults, and cleared again on failure so no partial read is
// left behind.
template <class J>
Result<void> Read(const J& json, google::protobuf::Message* msg) {
  msg->Clear();
  auto status = Reader<J>().Message(json, msg);
  if (!status) msg->Clear();
  return status;
}
}  // namespace

// Both overloads instantiate Reader for their own JSON type and share every reading rule.
Result<void> FromJSON(const Json& json, google::protobuf::Message* msg) { return Read(json, msg); }

Result<void> FromJSON(const nlohmann::json& json, google::protobuf::Message* msg) { return Read(json, msg); }

// Text is parsed by kit::jsonx::Parse; a parse error clears msg as a failed read would and has
// "invalid JSON: " prefixed to its text.
Result<void> Unmarshal(std::string_view text, google::protobuf::Message* msg) {
  auto json = kit::jsonx::Parse(text);
  if (!json) {
    msg->Clear();
    return Fail("invalid JSON: " + json.error().Text());
  }
  return FromJSON(*json, msg);
}

// A number the enum does not declare gives its decimal text, just as the writer shows undeclared
// numbers bare.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  return value == nullptr ? std::to_string(number) : value->name();
}

}  // namespace kit::jsonpb
