#include "kit/escape/escape.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kit::escape {
namespace {

// What reaches a log from a request, and how each log writes it: the plain
// lines byte by byte, the JSON of the fields as JSON escapes.
TEST(EscapeTest, HostileCharactersAreEscapedAndOtherTextStays) {
  // Each case holds the input, the plain form and the JSON form; SCOPED_TRACE prints the name when
  // a check fails.
  struct Case {
    std::string name, text, plain, json;
  };
  const std::vector<Case> cases = {
      {"C0 and DEL", std::string("a\n\t\x1b[2J\x00\x7f", 9), "a\\x0a\\x09\\x1b[2J\\x00\\x7f",
       "a\\u000a\\u0009\\u001b[2J\\u0000\\u007f"},
      {"C1 controls: a terminal's control sequence introducer, NEL, the first and last",
       "\xc2\x9b"
       "31m\xc2\x85\xc2\x80\xc2\x9f",
       "\\xc2\\x9b31m\\xc2\\x85\\xc2\\x80\\xc2\\x9f", "\\u009b31m\\u0085\\u0080\\u009f"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9", "a\\u2028b\\u2029"},
      {"bidirectional overrides, embeddings, isolates and marks",
       "\xe2\x80\xae\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\xe2\\x80\\xae\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c",
       "\\u202e\\u202a\\u2066\\u2069\\u200e\\u200f\\u061c"},
      {"bytes that are not UTF-8: a lone C1 byte, a stray continuation, 0xff",
       "a\x9b"
       "b\x80\xff",
       "a\\x9bb\\x80\\xff", "a\\ufffdb\\ufffd\\ufffd"},
      {"overlong forms, a surrogate, past U+10FFFF, a cut sequence",
       "\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe4\xb8",
       "\\xc0\\xaf\\xe0\\x80\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe4\\xb8",
       "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"a sequence cut by the next character",
       "\xe4\xb8"
       "A",
       "\\xe4\\xb8A", "\\ufffd\\ufffdA"},
      {"text as written: Chinese, a no-break space, neighbours of the escaped, four-byte characters",
       "解压包失败 \xc2\xa0\xc2\xa1\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xf0\x9f\x98\x80\xf4\x8f"
       "\xbf\xbf \\x41 µs",
       "解压包失败 \xc2\xa0\xc2\xa1\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xf0\x9f\x98\x80\xf4\x8f"
       "\xbf\xbf \\x41 µs",
       "解压包失败 \xc2\xa0\xc2\xa1\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xf0\x9f\x98\x80\xf4\x8f"
       "\xbf\xbf \\x41 µs"},
  };
  // Neither form touches the backslash of \x41 in the last case, and the neighbours of escaped
  // characters pass through unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControl(c.text), c.plain);
    std::string json;
    // AppendEscapedJson only swaps characters and does not quote, so it can run over text that is
    // already JSON.
    AppendEscapedJson(json, c.text);
    EXPECT_EQ(json, c.json);
  }
}

// Inside a JSON text the escapes keep it JSON that decodes to the text.
TEST(EscapeTest, EscapedJsonDecodesToTheSameText) {
  // The value holds a C1 control, a bidirectional override, a line separator and a Chinese
  // character among plain text.
  const std::string value =
      "\xc2\x9b[2J \xe2\x80\xae"
      "exe.txt \xe2\x80\xa8 中";
  // The value is dumped to JSON first and escaping runs over the whole dump, braces and quotes
  // included. The expected text shows that the dump leaves these characters raw, so parsing the
  // escaped text must still give back the original value.
  const std::string dumped = nlohmann::json({{"path", value}}).dump();
  std::string escaped;
  AppendEscapedJson(escaped, dumped);
  EXPECT_EQ(escaped, "{\"path\":\"\\u009b[2J \\u202eexe.txt \\u2028 中\"}");
  EXPECT_EQ(nlohmann::json::parse(escaped)["path"], value);
}

}  // namespace
}  // namespace kit::escape
