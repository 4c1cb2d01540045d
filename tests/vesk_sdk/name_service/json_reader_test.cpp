/*
 * Tests a streaming JSON reader that parses a text and reports each value as a call on a
 * JsonEvents sink. Recorder turns those calls into one token string, and Events runs a parse and
 * returns either that string or "error: " with the reader's syntax message. The first table checks
 * which events come out for valid input, including how numbers are classed. The second checks each
 * error message and its line and column.
 */
#include "vesk_sdk/name_service/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk_sdk::name_service {
namespace {

// Writes every event as a compact token, so a whole parse is one string.
class Recorder : public JsonEvents {
 public:
  std::string log;
  // Every handler returns true, so the sink never stops a parse and any failure comes from the
  // reader itself.
  bool Null() override { return Add("null"); }
  bool Boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool Signed(std::int64_t v) override { return Add("i:" + std::to_string(v)); }
  bool Unsigned(std::uint64_t v) override { return Add("u:" + std::to_string(v)); }
  bool Float(std::string_view t) override { return Add("f:" + std::string(t)); }
  bool String(std::string_view v) override { return Add("s:" + std::string(v)); }
  bool StartObject() override { return Add("{"); }
  bool Key(std::string_view k) override { return Add("k:" + std::string(k)); }
  bool EndObject() override { return Add("}"); }
  bool StartArray() override { return Add("["); }
  bool EndArray() override { return Add("]"); }

 private:
  bool Add(const std::string& token) {
    log += (log.empty() ? "" : " ") + token;
    return true;
  }
};

std::string Events(std::string_view text) {
  Recorder r;
  JsonReader reader(text, r);
  // On failure the partial log is thrown away and only the message is returned.
  if (!reader.Parse()) return "error: " + reader.syntax_error();
  return r.log;
}

TEST(JsonReaderTest, ValuesAndEvents) {
  // A repeated key "a" gives a second Key event. Integers that fit in uint64 come out as u:,
  // negative ones that fit in int64 as i:, and anything past either range as f: with its text
  // unchanged. "-0" becomes i:0. A surrogate pair decodes to one character, and raw UTF-8 passes
  // through.
  const std::pair<const char*, const char*> cases[] = {
      {R"( {"a": [1, -2, 1.5, 2e3, true, false, null, "x"], "a": {}} )",
       "{ k:a [ u:1 i:-2 f:1.5 f:2e3 true false null s:x ] k:a { } }"},
      {"[18446744073709551615, 18446744073709551616]", "[ u:18446744073709551615 f:18446744073709551616 ]"},
      {"[-9223372036854775808, -9223372036854775809, -0]", "[ i:-9223372036854775808 f:-9223372036854775809 i:0 ]"},
      {R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d\ud83d\ude00", "plain é"])",
       "[ s:\"\\/\b\f\n\r\t s:Aé中😀 s:plain é ]"},
      {"\t\r\n[]\n", "[ ]"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(Events(text), want) << text;
}

TEST(JsonReaderTest, SyntaxErrorsWithPosition) {
  // The column counts characters up to the offending one, starting at 0 on an empty input or a new
  // line; in "[1,]" it is 4 at the closing bracket. A leading zero ends the number, so "01" fails
  // at the 1. A byte order mark is not skipped. Two hundred brackets fail at the 129th, so nesting
  // deeper than 128 is rejected.
  const std::pair<std::string, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[tru]", "expected value at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"\\u12G4\"]", "invalid escape at line 1 column 7"},
      {"[\"\\ud800\"]", "unexpected end of hex escape at line 1 column 9"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 9"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[\n1,\n", "EOF while parsing a list at line 3 column 0"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Events(text), std::string("error: ") + want) << text;
}

}  // namespace
}  // namespace vesk_sdk::name_service
