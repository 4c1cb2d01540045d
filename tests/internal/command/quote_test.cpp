#include "internal/command/quote.h"

#include <gtest/gtest.h>

#include "internal/command/local.h"

namespace internal::command {
namespace {

TEST(ShellQuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"/opt/merx/scripts", "/opt/merx/scripts"},
      {"a-b_c.d:e,f+h@i%j", "a-b_c.d:e,f+h@i%j"},
      // Never an assignment, never an option-looking bare word.
      {"PATH=/tmp", "'PATH=/tmp'"},
      {"a=b", "'a=b'"},
      {"-rf", "'-rf'"},
      {"--checkpoint-action=exec=sh", "'--checkpoint-action=exec=sh'"},
      {"x-", "x-"},
      {"with space", "'with space'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"*", "'*'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

// What the shell receives is exactly the value, whatever it contains.
TEST(ShellQuoteTest, ShellGetsTheValueBack) {
  for (std::string v : {"plain", "two words", "quote ' and \" and \\", "$HOME `id` ;|&<>", "", "x\ny", "'", "''"}) {
    auto r = ExecShell("printf %s " + ShellQuote(v));
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_EQ(r.out, v);
  }
}

// A value at the start of a command is the command's name, never a variable
// assignment that would change what runs.
TEST(ShellQuoteTest, AnAssignmentLikeValueIsACommandName) {
  auto r = ExecShell(ShellQuote("MERIX_QUOTE_TEST=1") + " 2>&1; echo \"[$MERIX_QUOTE_TEST]\"");
  EXPECT_NE(r.out.find("MERIX_QUOTE_TEST=1: command not found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[]"), std::string::npos) << r.out;
}

// The shell would run the line only up to the NUL: such a line never runs.
TEST(ShellQuoteTest, ALineWithNulIsRefused) {
  const std::string value("a\0; touch /tmp/never", 20);
  EXPECT_TRUE(CheckLine("printf %s " + ShellQuote("plain")));
  auto checked = CheckLine("printf %s " + ShellQuote(value));
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().Text().find("NUL"), std::string::npos);
  auto r = ExecShell("printf %s " + ShellQuote(value));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err->Text().find("NUL"), std::string::npos);
}

}  // namespace
}  // namespace internal::command
