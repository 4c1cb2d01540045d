/*
 * Checks kestrav's command-line parsing, its install-root derivation, its reading of a feedback
 * file and its cluster size per edition. Parse builds an argv with a fixed program path and passes
 * it to loadOptions. loadOptions returns either BuilderOptions or an Exit that carries a status
 * and the text for stdout and stderr. The feedback cases write JSON into a temporary directory and
 * compare the organisation, host count and installed packages that getFeedback reads. When
 * getFeedback fails, they compare the single error line it writes to the given stream.
 */
#include "cmd/kestrav/kestrav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "tests/testing/temp_dir.h"

namespace cmd::kestrav {
namespace {

std::variant<BuilderOptions, Exit> Parse(std::vector<std::string> args, bool windowsStyle = false) {
  // The program path fills argv[0], so the test arguments start at argv[1] as they would on a real
  // command line.
  args.insert(args.begin(), "/opt/k/bin/kestrav");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return loadOptions(static_cast<int>(argv.size()), argv.data(), windowsStyle);
}

TEST(LoadOptionsTest, FormsStatusesAndTexts) {
  char here[4096];
  // The expected paths start from the working directory because relative feedback paths come back
  // absolute and lexically cleaned. For example, "sub/../y.json" becomes cwd + "/y.json".
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  const std::string cwd = here;
  struct Case {
    std::vector<std::string> args;
    int status;        // -1: options
    std::string text;  // stop text, error text part, or the feedback path
    bool install = false;
  } cases[] = {
      {{}, 1, "feedbackPath option must be set if you want to build upgrade package"},
      {{"--_private_option_install", "-f", "x.json"},
       1,
       "feedbackPath option must not be set if you want to build install package"},
      {{"--_private_option_install"}, -1, "", true},
      {{"-fx.json"}, -1, cwd + "/x.json"},
      {{"-f", "x.json"}, -1, cwd + "/x.json"},
      {{"--feedbackPath=sub/../y.json"}, -1, cwd + "/y.json"},
      {{"--feedbackPath", "/abs/z.json"}, -1, "/abs/z.json"},
      {{"-f", "/abs/z.json", "extra", "/also/ignored"}, -1, "/abs/z.json"},
      {{"--bogus"}, 2, "--bogus"},
      {{"-f"}, 2, "feedbackPath"},
      {{"/f", "x.json"}, 1, "feedbackPath option must be set"},  // "/f" is a stray argument here
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = Parse(c.args);
    if (c.status < 0) {
      ASSERT_TRUE(std::holds_alternative<BuilderOptions>(r)) << std::get<Exit>(r).err;
      EXPECT_EQ(std::get<BuilderOptions>(r).FeedbackPath, c.text);
      EXPECT_EQ(std::get<BuilderOptions>(r).IsInstall, c.install);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, c.status);
    // Only status 1 errors are expected to be dated, such as a missing or forbidden feedbackPath.
    // Status 2 errors (an unknown option, or -f without a value) are not.
    EXPECT_EQ(e.dated, c.status == 1);
    EXPECT_NE(e.err.find(c.text), std::string::npos) << e.err;
    // No failure writes anything to standard output.
    EXPECT_TRUE(e.out.empty());
  }
}

// All three help spellings must exit with status 0 and write only to out. The hidden install
// switch must not appear in the help text.
TEST(LoadOptionsTest, HelpListsTheFeedbackOptionButNotTheHiddenSwitch) {
  for (std::string flag : {"-h", "-?", "--help"}) {
    auto r = Parse({flag});
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << flag;
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.out.find("-f,--feedbackPath"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find(kFeedbackHelp), std::string::npos);
    EXPECT_EQ(e.out.find("_private_option_install"), std::string::npos);
    EXPECT_TRUE(e.err.empty());
  }
}

// With windowsStyle set, "/f value", "/f:value", "/feedbackPath:value" and "/?" are accepted.
// Without it, the last case of the first table shows that "/f" is only a stray argument.
TEST(LoadOptionsTest, WindowsFormsWhereTheSystemHasThem) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"/f", "w.json"}, {"/f:w.json"}, {"/feedbackPath:w.json"}}) {
    auto r = Parse(args, true);
    ASSERT_TRUE(std::holds_alternative<BuilderOptions>(r)) << args[0];
    EXPECT_TRUE(std::get<BuilderOptions>(r).FeedbackPath.ends_with("/w.json"));
  }
  auto help = Parse({"/?"}, true);
  ASSERT_TRUE(std::holds_alternative<Exit>(help));
  EXPECT_EQ(std::get<Exit>(help).status, 0);
}

// The result is the parent of the program's directory. "/opt/tool/bin/kestrav" gives "/opt/tool",
// and "/bin/kestrav" stops at "/".
TEST(RootOfTest, IsTheParentOfTheProgramsDirectory) {
  EXPECT_EQ(RootOf("/opt/tool/bin/kestrav"), "/opt/tool");
  EXPECT_EQ(RootOf("/bin/kestrav"), "/");
}

// In the first case, the three details name two distinct ip values, so hostCount is 2. The two
// "logic" 1.0.0 entries give a single package. Unknown keys such as "extra" and "unknown" are
// ignored, and "org" is accepted as either a number or a numeric string.
TEST(GetFeedbackTest, Table) {
  tests::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // printed line prefix; empty: read
    int64_t org = 0;
    int hosts = 0;
    std::vector<std::pair<std::string, std::string>> packages = {};
  } cases[] = {
      {"two hosts, one component",
       R"({"org":5,"details":{"a":{"component":"logic","fromVersion":"1.0.0","ip":"10.0.0.1"},
           "b":{"component":"logic","fromVersion":"1.0.0","ip":"10.0.0.2"},
           "c":{"component":"runtime","fromVersion":"2.0.0","ip":"10.0.0.1","extra":1}}})",
       "",
       5,
       2,
       {{"logic", "1.0.0"}, {"runtime", "2.0.0"}}},
      {"org as a string, details null", R"({"org":"1234","details":null,"unknown":[1]})", "", 1234, 0},
      {"no details", R"({"eventId":"e"})", "", 0, 0},
      {"the whole envelope", R"({"code":0,"msg":"ok","data":{"org":5}})", "feedback format error, err="},
      {"a detail that is not an object", R"({"details":{"a":"logic"}})", "feedback format error, err="},
      {"a detail without ip", R"({"details":{"a":{"component":"logic","fromVersion":"1"}}})",
       "feedback format error, err="},
      {"malformed JSON", R"({"org":)", "feedback format error, err="},
      {"a negative organisation", R"({"org":-5,"details":{}})", "feedback format error, err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    auto r = getFeedback(dir.Write("feedback.json", c.text), err);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(err.str().starts_with(c.error)) << err.str();
      // The stream must hold exactly one line: the prefix, then the returned error's text, then a
      // newline.
      EXPECT_EQ(err.str(), c.error + r.error().Text() + "\n");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->org, c.org);
    EXPECT_EQ(r->hostCount, c.hosts);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : r->installed) got.emplace_back(p->Name, p->Version);
    EXPECT_EQ(got, c.packages);
    EXPECT_TRUE(err.str().empty());
  }
  // A file that cannot be read has its own prefix, "get feedback error", which is distinct from
  // the format-error prefix.
  std::ostringstream err;
  EXPECT_FALSE(getFeedback(dir.File("missing.json"), err));
  EXPECT_TRUE(err.str().starts_with("get feedback error, err=")) << err.str();
  // An empty path is not an error: the result has no hosts.
  auto none = getFeedback("", err);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->hostCount, 0);
}

// Each known edition has a fixed size. Unknown and empty names give nullopt.
TEST(InstallClusterSizeTest, ByEdition) {
  EXPECT_EQ(InstallClusterSize("plenar"), 7);
  EXPECT_EQ(InstallClusterSize("kavro"), 1);
  EXPECT_EQ(InstallClusterSize("x"), std::nullopt);
  EXPECT_EQ(InstallClusterSize(""), std::nullopt);
}

}  // namespace
}  // namespace cmd::kestrav
