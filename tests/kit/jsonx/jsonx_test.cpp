/*
 * Tests kit::jsonx::Parse, which turns text into an nlohmann JSON value or returns an error value
 * instead of throwing. The depth bound kMaxDepth counts arrays and objects together and ignores
 * brackets inside strings. The table checks both sides of the bound.
 */
#include "kit/jsonx/jsonx.h"

#include <gtest/gtest.h>

namespace kit::jsonx {
namespace {

std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonxTest, DepthTable) {
  std::string flat = "[";
  // Five thousand sibling empty arrays sit only two levels deep, so breadth alone never trips the
  // depth bound.
  for (int i = 0; i < 5000; ++i) flat += i ? ",[]" : "[]";
  flat += "]";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the bound", Nested(kMaxDepth), true},
      {"one beyond", Nested(kMaxDepth + 1), false},
      {"objects count too", "{\"a\":" + Nested(kMaxDepth) + "}", false},
      {"brackets in strings do not count", "[\"" + Nested(500) + "\"]", true},
      {"an escaped quote does not end the string", R"(["\"[[[[", "\\"])", true},
      {"siblings are not nesting", flat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().Text());
  }
}

// A reply nested 100,000 deep is refused with a clear error, in either JSON
// type; copying or converting it would overflow the stack.
TEST(JsonxTest, AVeryDeepTextIsRefusedCleanly) {
  const std::string text = "{\"code\":0,\"data\":" + Nested(100000) + "}";
  auto plain = Parse<nlohmann::json>(text);
  ASSERT_FALSE(plain);
  // The enclosing object is level 1 and the brackets start at offset 17, so the bracket at offset
  // 17 + 99 = 116 is level 101, the first one past 100.
  EXPECT_EQ(plain.error().Text(), "JSON nested more than 100 levels deep at offset 116");
  EXPECT_FALSE(Parse<nlohmann::ordered_json>(text));
}

TEST(JsonxTest, ParseErrorsAreValues) {
  // Empty text, an unclosed object, a number too large for a double, a trailing comma and a
  // truncated literal each give an error value.
  for (const char* bad : {"", "{", "1e400", "[1,]", "nul"}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r) << bad;
  }
  // ordered_json keeps keys in input order, so dump writes b before a, as in the input.
  auto ok = Parse<nlohmann::ordered_json>(R"({"b":1,"a":[2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":[2]})");
}

}  // namespace
}  // namespace kit::jsonx
