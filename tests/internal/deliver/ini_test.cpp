/*
 * Checks IniFile. Sections render in the order they were first set, and each key is padded to the
 * longest key of its own section. Values are quoted when a reader would misread them, a repeated
 * section is merged, and an empty section name is refused.
 */
#include "internal/deliver/ini.h"

#include <gtest/gtest.h>

namespace internal::deliver {
namespace {

TEST(IniFileTest, PadsKeysToTheLongestOfTheirSection) {
  IniFile ini;
  ASSERT_TRUE(ini.Set("a", "ip", "1.2.3.4"));
  ASSERT_TRUE(ini.Set("a", "username", "root"));
  ASSERT_TRUE(ini.Set("b", "k", "v"));
  EXPECT_EQ(ini.Render(),
            "[a]\n"
            "ip       = 1.2.3.4\n"
            "username = root\n"
            "\n"
            "[b]\n"
            "k = v\n"
            "\n");
}

TEST(IniFileTest, QuotesValuesThatTheReaderWouldMisread) {
  struct Case {
    std::string value;
    std::string written;
  };
  // # or ; gets backquotes, a backquote or a line break gets triple double quotes, and a line
  // break takes precedence over #.
  const Case cases[] = {
      {"plain words", "plain words"},
      {"", ""},
      {"a#b", "`a#b`"},
      {"a;b", "`a;b`"},
      {"a`b", "\"\"\"a`b\"\"\""},
      {"a\nb", "\"\"\"a\nb\"\"\""},
      {"a#b\nc", "\"\"\"a#b\nc\"\"\""},  // the line break decides
      {"\"quoted\"", "\"quoted\""},
  };
  for (const Case& c : cases) {
    IniFile ini;
    ASSERT_TRUE(ini.Set("s", "k", c.value));
    EXPECT_EQ(ini.Render(), "[s]\nk = " + c.written + "\n\n") << c.value;
  }
}

TEST(IniFileTest, SameSectionTwiceMergesWithLaterValuesWinning) {
  IniFile ini;
  ASSERT_TRUE(ini.Set("h", "ip", "first"));
  ASSERT_TRUE(ini.Set("h", "role", "kept"));
  ASSERT_TRUE(ini.Set("x", "k", "v"));
  ASSERT_TRUE(ini.Set("h", "ip", "second"));
  // ip keeps its first position in section h, although its value was set last.
  EXPECT_EQ(ini.Render(), "[h]\nip   = second\nrole = kept\n\n[x]\nk = v\n\n");
}

TEST(IniFileTest, RefusesEmptySectionName) {
  IniFile ini;
  auto set = ini.Set("", "k", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "empty section name");
  EXPECT_EQ(ini.Render(), "");
}

}  // namespace
}  // namespace internal::deliver
