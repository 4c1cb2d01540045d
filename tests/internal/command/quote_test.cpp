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
      {"a-b_c.d:e,f=g+h@i%j", "a-b_c.d:e,f=g+h@i%j"},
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

}  // namespace
}  // namespace internal::command
