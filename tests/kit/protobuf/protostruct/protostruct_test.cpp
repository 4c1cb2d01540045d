/*
 * Tests kit::protobuf::protostruct conversions between nlohmann JSON and protobuf Value and
 * Struct. Expected results are written as the JSON that kit::jsonpb::Marshal produces, so Struct
 * keys appear sorted. ToValue and ToStruct give no value for null, empty containers and, for
 * ToStruct, non-objects. DecodeToMap converts the other way and throws std::logic_error on a Value
 * with no kind set.
 */
#include "kit/protobuf/protostruct/protostruct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "kit/jsonpb/jsonpb.h"

namespace {

namespace ps = kit::protobuf::protostruct;
using nlohmann::json;

// Record reaches ToValue and ToStruct through the to_json overload below, which is found by
// argument-dependent lookup in the same namespace.
struct Record {
  std::string Name;
  int Count = 0;
};
// Keyed by the declared field names, as every record passed in must be.
void to_json(json& j, const Record& r) { j = json{{"Name", r.Name}, {"Count", r.Count}}; }

// The JSON form of a converted value, or "none".
std::string Shown(const std::optional<google::protobuf::Value>& v) {
  if (!v) return "none";
  auto text = kit::jsonpb::Marshal(*v);
  return text ? *text : "error: " + text.error().Text();
}

TEST(ToValueTest, ConvertsByKind) {
  // Empty arrays and objects nested inside a value become null, while at the top level they give
  // none. 2^53 + 1 does not fit exactly in a double, so it is written as 9007199254740992.
  const std::pair<json, std::string> cases[] = {
      {nullptr, "none"},
      {json::array(), "none"},
      {json::object(), "none"},
      {true, "true"},
      {-7, "-7"},
      {(uint64_t{1} << 53) + 1, "9007199254740992"},  // above 2^53 precision is lost
      {2.5, "2.5"},
      {"text", R"("text")"},
      {json::array({1, true}), "[1,true]"},
      {json::array({1, json::array(), nullptr}), "[1,null,null]"},
      {json{{"a", json::object()}, {"b", "x"}}, R"({"a":null,"b":"x"})"},
      {json(Record{"pkg", 3}), R"({"Count":3,"Name":"pkg"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Shown(ps::ToValue(in)), want) << in.dump();

  auto list = ps::ToValue(json::array({1, true}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->list_value().values(0).number_value(), 1.0);
  EXPECT_TRUE(list->list_value().values(1).bool_value());
}

TEST(ToStructTest, EmptyOrAbsentMapGivesNone) {
  EXPECT_FALSE(ps::ToStruct(json::object()).has_value());
  EXPECT_FALSE(ps::ToStruct(nullptr).has_value());
  EXPECT_FALSE(ps::ToStruct(json::array({1})).has_value());
  // Each Record is converted through to_json, so its members become a nested Struct keyed by Name
  // and Count.
  std::map<std::string, Record> records{{"10.0.0.1_console", {"console", 2}}};
  auto s = ps::ToStruct(records);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fields().at("10.0.0.1_console").struct_value().fields().at("Count").number_value(), 2.0);
}

TEST(DecodeToMapTest, NumbersComeBackAsDoublesAndNullsAsAbsent) {
  google::protobuf::Struct s;
  ASSERT_TRUE(kit::jsonpb::Unmarshal(R"({"a":1,"b":[true,null],"c":{"d":"x"}})", &s).has_value());
  const json m = ps::DecodeToMap(&s);
  ASSERT_TRUE(m.is_object());
  // Struct holds every number as a double, so the integer 1 comes back as a float.
  EXPECT_TRUE(m["a"].is_number_float());
  EXPECT_EQ(m["a"].get<double>(), 1.0);
  EXPECT_EQ(m["b"], json::array({true, nullptr}));
  EXPECT_EQ(m["c"], json({{"d", "x"}}));
  EXPECT_TRUE(ps::DecodeToMap(nullptr).is_null());
  // A null pointer gives JSON null, but an empty Struct gives an empty object.
  EXPECT_EQ(ps::DecodeToMap(&google::protobuf::Struct::default_instance()), json::object());
}

TEST(DecodeToMapTest, ValueWithoutKindIsAFault) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["a"];
  try {
    // The entry "a" was created without a kind, so decoding must throw rather than pick a value.
    ps::DecodeToMap(&s);
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "protostruct: unknown kind");
  }
}

}  // namespace
