/*
 * Checks string and list helpers, JSON round trips and regex extraction against expected outputs,
 * including empty input, non-positive chunk sizes, non-finite doubles and patterns without a
 * group. Record, with its own to_json and from_json, shows that DeepCopy goes through the JSON
 * form. Fields that form leaves out keep the destination's values, and a type mismatch comes back
 * as an error.
 */
#include "internal/extends/extends.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <unordered_map>

namespace internal::extends {
namespace {

using Strings = std::vector<std::string>;

TEST(StringTest, JoinAndSplit) {
  EXPECT_EQ((String{", "}.Join({"a", "b"})), "a, b");
  EXPECT_EQ((String{", "}.Join({})), "");
  EXPECT_EQ((String{","}.Join({"only"})), "only");

  // Split keeps empty fields: an empty input gives one empty string and a lone separator gives
  // two; an empty separator splits into characters, keeping a multi-byte sequence whole.
  struct Case {
    const char* val;
    const char* sep;
    Strings want;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a::b", "::", {"a", "b"}},
      {"a\xC3\xA9z", "", {"a", "\xC3\xA9", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(String{c.val}.Split(c.sep), c.want) << c.val;
}

TEST(StringTest, ChunksAndJoinN) {
  const Strings five = {"a", "b", "c", "d", "e"};
  // Chunks come out in order of the given size with the last one short: five items in twos give 2,
  // 2 and 1.
  EXPECT_EQ(*StringArraySlice(five, 2), (std::vector<Strings>{{"a", "b"}, {"c", "d"}, {"e"}}));
  EXPECT_EQ(*StringArraySlice(five, 5), (std::vector<Strings>{five}));
  EXPECT_EQ(*StringArraySlice(five, 9), (std::vector<Strings>{five}));
  EXPECT_EQ(*StringArraySlice({}, 3), (std::vector<Strings>{{}})) << "an empty list gives one empty chunk";
  // JoinN joins within a chunk by the String's separator and between chunks by the last argument,
  // so a,b and c,d and e become a,b;c,d;e.
  EXPECT_EQ(*String{","}.JoinN(five, 2, ";"), "a,b;c,d;e");
  EXPECT_EQ(*String{","}.JoinN({}, 2, ";"), "");
  // A size of zero or below is an error in both functions, not an empty result.
  for (int bad : {0, -1}) {
    EXPECT_FALSE(StringArraySlice(five, bad));
    EXPECT_FALSE(String{","}.JoinN(five, bad, ";"));
  }
}

TEST(ListTest, InArrayAndMapToArray) {
  EXPECT_TRUE(InArray({"a", "b"}, "b"));
  EXPECT_FALSE(InArray({"a", "b"}, "B"));
  EXPECT_FALSE(InArray({}, ""));
  // Values come out in key order whatever the map type; keys compare by byte, so B comes before a.
  EXPECT_EQ(MapToArray(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(MapToArray(std::unordered_map<std::string, int>{{"b", 2}, {"B", 0}, {"a", 1}, {"c", 3}}),
            (std::vector<int>{0, 1, 2, 3}))
      << "byte order: upper case first";
}

TEST(ListTest, ListInWords) {
  EXPECT_EQ(ListInWords({}), "");
  EXPECT_EQ(ListInWords({"a"}), "a");
  EXPECT_EQ(ListInWords({"a", "b"}), "a and b");
  EXPECT_EQ(ListInWords({"a", "b", "c"}), "a, b and c");
}

// Only name and count go through the JSON form below; local lets the test see what DeepCopy leaves
// alone.
struct Record {
  std::string name;
  int count = 0;
  std::string local;  // not part of the JSON form
};
void to_json(nlohmann::json& j, const Record& r) { j = {{"name", r.name}, {"count", r.count}}; }
void from_json(const nlohmann::json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

TEST(JsonTest, StructToJsonAndDeepCopy) {
  Record src{"x", 2, "kept out"};
  // Keys come out sorted, not in the order to_json wrote them.
  EXPECT_EQ(*StructToJson(src), R"({"count":2,"name":"x"})");
  Record dst{"", 0, "mine"};
  ASSERT_TRUE(DeepCopy(src, dst));
  EXPECT_EQ(dst.name, "x");
  EXPECT_EQ(dst.count, 2);
  EXPECT_EQ(dst.local, "mine") << "only what the JSON form carries is copied";

  std::map<std::string, Strings> deep = {{"k", {"a", "b"}}};
  std::map<std::string, Strings> copy;
  ASSERT_TRUE(DeepCopy(deep, copy));
  EXPECT_EQ(copy, deep);

  int wrong = 0;
  // Copying into an int fails while decoding, and the library's type message is passed on.
  auto err = DeepCopy(src, wrong);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("type must be number"), std::string::npos) << err.error().Text();
}

// JSON has no NaN or infinity: nlohmann writes them as null, which would make
// a progress copy or a reply say something else than the value.
TEST(JsonTest, NaNAndInfinitiesAreRefusedWhereverTheyAre) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::map<std::string, std::vector<double>> value;
    const char* error;
  } cases[] = {
      {{{"a", {kNaN}}}, "json: unsupported value: NaN"},
      {{{"a", {1.5}}, {"b", {2, kInf}}}, "json: unsupported value: +Inf"},
      {{{"a", {-kInf}}}, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto text = StructToJson(c.value);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().Text(), c.error);
    // The destination starts filled, so the check below can show that a refused copy leaves it
    // unchanged.
    std::map<std::string, std::vector<double>> copy = {{"kept", {1}}};
    auto copied = DeepCopy(c.value, copy);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().Text(), c.error);
    EXPECT_EQ(copy, (std::map<std::string, std::vector<double>>{{"kept", {1}}}));
  }
  const std::map<std::string, double> finite = {{"max", std::numeric_limits<double>::max()}, {"half", 0.5}};
  ASSERT_TRUE(StructToJson(finite));
  std::map<std::string, double> copy;
  ASSERT_TRUE(DeepCopy(finite, copy));
  EXPECT_EQ(copy, finite);
}

TEST(MatchAllStringTest, FirstGroupOfEveryMatch) {
  // Each match gives its first group, and a group that took no part gives an empty string. Empty
  // matches count: (x)? over two characters gives three. \z does not match before a trailing
  // newline, and with alternation only the first group is reported.
  struct Case {
    const char* text;
    const char* re;
    Strings want;
  } cases[] = {
      {"a=1;b=2", "([a-z])=", {"a", "b"}},
      {"a=1;b=2", "(?P<key>[a-z])=(\\d)", {"a", "b"}},
      {"Host=X;host=y", "(?i)host=([a-z])", {"X", "y"}},
      {"aaa", "(a)", {"a", "a", "a"}},
      {"aa", "^(a)", {"a"}},
      {"ab", "(x)?", {"", "", ""}},
      {"abc", "(b*)", {"", "b", ""}},
      {"none", "(x)", {}},
      {"tail\n", "(\\w+)\\z", {}},
      {"k1 k2", "k(\\d)|z(\\d)", {"1", "2"}},
  };
  for (const auto& c : cases) {
    auto got = MatchAllString(c.text, c.re);
    ASSERT_TRUE(got) << c.re << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text << " ~ " << c.re;
  }
}

TEST(MatchAllStringTest, BadExpressionsAreErrors) {
  EXPECT_FALSE(MatchAllString("a", "(a"));
  auto no_group = MatchAllString("a", "a");
  ASSERT_FALSE(no_group);
  // A pattern without a capturing group is refused instead of returning nothing.
  EXPECT_EQ(no_group.error().Text(), "regular expression a has no capturing group");
}

}  // namespace
}  // namespace internal::extends
