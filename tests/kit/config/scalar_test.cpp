/*
 * Tests the conversions of one YAML value, each of whose errors names the key path it is given.
 * ToInt accepts only plain decimal that fits the target type, ToBool only true or false in three
 * spellings, and ToText any scalar as written. An empty value or null converts to zero or false
 * rather than failing.
 */
#include "kit/config/scalar.h"

#include <gtest/gtest.h>

namespace kit::config {
namespace {

// Wraps the text as the value of key v, so each case parses as it would in a file, quoting and
// null included.
YAML::Node ValueOf(const std::string& text) { return YAML::Load("v: " + text)["v"]; }

// Quoted numbers, hex, a leading zero, underscores, fractions and exponents all fail. The range
// check is exact: 2147483647 passes for int and one more fails, while int64_t takes that value.
TEST(ScalarTest, IntegersAreStrictDecimalThatFits) {
  struct Case {
    const char* yaml;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"8080", true, 8080},
      {"-12", true, -12},
      {"+7", true, 7},
      {"0", true, 0},
      {"", true, 0},
      {"~", true, 0},
      {"null", true, 0},
      {"\"8080\"", false, 0},
      {"'1'", false, 0},
      {"0x10", false, 0},
      {"010", false, 0},
      {"1_000", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"2147483647", true, 2147483647},
      {"abc", false, 0},
      {"[1]", false, 0},
      {"{a: 1}", false, 0},
      {"+", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = ToInt<int>(ValueOf(c.yaml), "service.port");
    // The ternary keeps the failure message from calling error() on a result that holds a value.
    ASSERT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().Text());
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    }
  }
  EXPECT_EQ(ToInt<int>(ValueOf("x1"), "service.port").error().Text(), "service.port: \"x1\" is not an integer");
  EXPECT_EQ(ToInt<int64_t>(ValueOf("2147483648"), "k").value_or(0), 2147483648);
  // The limit is that of the type asked for, so int64_t refuses a value one past its maximum, just
  // as int does at its own.
  EXPECT_FALSE(ToInt<int64_t>(ValueOf("9223372036854775808"), "k").has_value());
}

// Only true and false count, in lower, capitalised or upper case. YAML 1.1 words such as yes, on
// and y fail, as do numbers, a quoted true and mixed case like tRUE. Empty or null gives false.
TEST(ScalarTest, BooleansAreOnlyTrueOrFalseUnquoted) {
  struct Case {
    const char* yaml;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"true", true, true},     {"True", true, true},   {"TRUE", true, true},       {"false", true, false},
      {"False", true, false},   {"FALSE", true, false}, {"", true, false},          {"null", true, false},
      {"yes", false, false},    {"on", false, false},   {"no", false, false},       {"off", false, false},
      {"y", false, false},      {"1", false, false},    {"\"true\"", false, false}, {"tRUE", false, false},
      {"[true]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = ToBool(ValueOf(c.yaml), "tracing.enable");
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    }
  }
}

// The scalar keeps its text as written, so 1.10 is not read as 1.1 and yes stays yes. Quotes are
// removed, and a list is refused with the path named.
TEST(ScalarTest, TextIsAnyScalarAsWritten) {
  EXPECT_EQ(ToText(ValueOf("1.10"), "k").value_or("?"), "1.10");
  EXPECT_EQ(ToText(ValueOf("0x10"), "k").value_or("?"), "0x10");
  EXPECT_EQ(ToText(ValueOf("\"a: b\""), "k").value_or("?"), "a: b");
  EXPECT_EQ(ToText(ValueOf("yes"), "k").value_or("?"), "yes");
  EXPECT_EQ(ToText(ValueOf(""), "k").value_or("?"), "");
  EXPECT_EQ(ToText(ValueOf("[a]"), "path.conf_dir").error().Text(), "path.conf_dir: expected a text, found a list");
}

}  // namespace
}  // namespace kit::config
