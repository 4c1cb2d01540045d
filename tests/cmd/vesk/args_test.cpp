/*
 * Unit tests for ParseArgs that check the Invocation it returns: its kind, the lookup and name for
 * the lookup forms, and the exact text for help, version and every usage error. Parse adds a fixed
 * argv[0] so that most cases list only the options. The help test calls ParseArgs directly with
 * another path, which shows that the usage line takes the program's file name. Each test walks a
 * table of cases and puts the first argument in failure messages, so a failing case can be found.
 */
#include "cmd/vesk/args.h"

#include <gtest/gtest.h>

namespace cmd::vesk {
namespace {

using Kind = Invocation::Kind;

// ParseArgs takes the whole argv, program path included, so each case gets "/usr/local/bin/vesk"
// put in front before it is parsed.
Invocation Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/vesk");
  return ParseArgs(args);
}

// The table lists the accepted spellings: a separate value, an attached short value, "=" forms and
// the long names. A value may be empty, "-", contain spaces or be non-ASCII, and only the first
// "=" splits, so "--get_service=a=b" gives "a=b". A trailing "--" with nothing after it is
// accepted.
TEST(ParseArgsTest, LookupForms) {
  struct Case {
    std::vector<std::string> args;
    Lookup lookup;
    std::string name;
  };
  const Case cases[] = {
      {{"-s", "api"}, Lookup::kGetService, "api"},
      {{"-sapi"}, Lookup::kGetService, "api"},
      {{"-s=api"}, Lookup::kGetService, "api"},
      {{"--get_service", "api"}, Lookup::kGetService, "api"},
      {{"--get_service=a=b"}, Lookup::kGetService, "a=b"},
      {{"--get_service="}, Lookup::kGetService, ""},  // empty values are allowed
      {{"-s", ""}, Lookup::kGetService, ""},
      {{"-s", "-"}, Lookup::kGetService, "-"},
      {{"-s", "two words"}, Lookup::kGetService, "two words"},
      {{"-a", "api"}, Lookup::kGetAllService, "api"},
      {{"--get_all_service", "名字"}, Lookup::kGetAllService, "名字"},
      {{"-a", "x", "--"}, Lookup::kGetAllService, "x"},
  };
  for (const auto& c : cases) {
    auto inv = Parse(c.args);
    // ASSERT stops at the first case that is not a lookup and prints inv.text, which then holds
    // the error, instead of comparing the fields of a failed parse.
    ASSERT_EQ(inv.kind, Kind::kLookup) << c.args[0] << "\n" << inv.text;
    EXPECT_EQ(inv.lookup, c.lookup) << c.args[0];
    EXPECT_EQ(inv.name, c.name) << c.args[0];
  }
}

TEST(ParseArgsTest, HelpAndVersion) {
  const std::string help =
      "vesk 1.0\n"
      "vantrel name service check\n"
      "\n"
      "USAGE:\n"
      "    lookup [OPTIONS]\n"
      "\n"
      "FLAGS:\n"
      "    -h, --help       Prints help information\n"
      "    -V, --version    Prints version information\n"
      "\n"
      "OPTIONS:\n"
      "    -a, --get_all_service <service name>    get all service by name\n"
      "    -s, --get_service <service name>        get one service by name\n";
  // With "/opt/bin/lookup" the usage line reads "lookup [OPTIONS]", while the first line stays
  // "vesk 1.0" whatever the path.
  for (const char* flag : {"-h", "--help"}) {
    // The usage line names the program's file, the first line the program.
    auto inv = ParseArgs({"/opt/bin/lookup", flag});
    EXPECT_EQ(inv.kind, Kind::kHelp);
    EXPECT_EQ(inv.text, help) << flag;
  }
  for (const char* flag : {"-V", "--version"}) {
    auto inv = Parse({flag});
    EXPECT_EQ(inv.kind, Kind::kVersion);
    EXPECT_EQ(inv.text, "vesk 1.0\n");
  }
  // Help is acted on where it appears, before the rest is checked.
  EXPECT_EQ(Parse({"-s", "x", "-h", "-a", "y"}).kind, Kind::kHelp);
  // A lone "-" is a valid value, but "-V" is read as a flag rather than as -s's value, so version
  // wins.
  EXPECT_EQ(Parse({"-s", "-V"}).kind, Kind::kVersion);
  // A value attached to either flag does not turn it into an unknown argument.
  EXPECT_EQ(Parse({"--help=x"}).kind, Kind::kHelp);
  EXPECT_EQ(Parse({"--version="}).kind, Kind::kVersion);
}

// For example UsageError("X", "vesk [OPTIONS]") gives "error: X\n\nUSAGE:\n    vesk
// [OPTIONS]\n\nFor more information try --help\n".
std::string UsageError(const std::string& problem, const std::string& usage) {
  return "error: " + problem + "\n\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
}

// Conflicts name the option given first. In "-s -a y" the "-a" is not taken as -s's value, so it
// reports a conflict rather than a missing value. Repeats count across spellings. "--" ends the
// options, so a later "-s" is unexpected. The usage line names the lookup options involved or
// suggested, else "vesk [OPTIONS]". An unknown "--name=x" is reported without its "=x".
TEST(ParseArgsTest, UsageErrors) {
  const std::string s = "--get_service <service name>";
  const std::string a = "--get_all_service <service name>";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-s", "x", "-a", "y"},
       UsageError("The argument '" + s + "' cannot be used with '" + a + "'", "vesk " + s + " " + a)},
      {{"-a", "y", "--get_service", "x"},
       UsageError("The argument '" + a + "' cannot be used with '" + s + "'", "vesk " + a + " " + s)},
      {{"-s", "-a", "y"},
       UsageError("The argument '" + s + "' cannot be used with '" + a + "'", "vesk " + s + " " + a)},
      {{"-s"}, UsageError("The argument '" + s + "' requires a value but none was supplied", "vesk " + s)},
      {{"--get_all_service"},
       UsageError("The argument '" + a + "' requires a value but none was supplied", "vesk " + a)},
      {{"-s", "a", "-s", "b"},
       UsageError("The argument '" + s + "' was provided more than once, but cannot be used multiple times",
                  "vesk " + s)},
      {{"-a", "a", "--get_all_service=b"},
       UsageError("The argument '" + a + "' was provided more than once, but cannot be used multiple times",
                  "vesk " + a)},
      {{"api"},
       UsageError("Found argument 'api' which wasn't expected, or isn't valid in this context", "vesk [OPTIONS]")},
      {{"-s", "x", "extra"},
       UsageError("Found argument 'extra' which wasn't expected, or isn't valid in this context", "vesk " + s)},
      {{"-x"},
       UsageError("Found argument '-x' which wasn't expected, or isn't valid in this context", "vesk [OPTIONS]")},
      // A character of several bytes is named whole.
      {{"-é"},
       UsageError("Found argument '-é' which wasn't expected, or isn't valid in this context", "vesk [OPTIONS]")},
      {{"-s", "-x"},
       UsageError("Found argument '-x' which wasn't expected, or isn't valid in this context", "vesk " + s)},
      {{"--", "-s"},
       UsageError("Found argument '-s' which wasn't expected, or isn't valid in this context", "vesk [OPTIONS]")},
      {{"--get_servic", "x"},
       UsageError("Found argument '--get_servic' which wasn't expected, or isn't valid in this context\n"
                  "Did you mean '--get_service'?",
                  "vesk " + s)},
      {{"--get-all-service=x"},
       UsageError("Found argument '--get-all-service' which wasn't expected, or isn't valid in this context\n"
                  "Did you mean '--get_all_service'?",
                  "vesk " + a)},
      {{"--verison"},
       UsageError("Found argument '--verison' which wasn't expected, or isn't valid in this context\n"
                  "Did you mean '--version'?",
                  "vesk [OPTIONS]")},
      {{"--zzz"},
       UsageError("Found argument '--zzz' which wasn't expected, or isn't valid in this context", "vesk [OPTIONS]")},
      {{"-s", "\xFF"}, UsageError("Invalid UTF-8 was detected in one or more arguments", "vesk " + s)},
      {{}, UsageError("The following required arguments were not provided:\n    " + s + " or " + a, "vesk [OPTIONS]")},
  };
  // Some cases have no arguments, so args[0] is read only when args is not empty.
  for (const auto& c : cases) {
    auto inv = Parse(c.args);
    EXPECT_EQ(inv.kind, Kind::kUsageError) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(inv.text, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace cmd::vesk
