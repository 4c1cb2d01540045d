// A host submission (the body of POST /creator/:creatorID): the shape of its
// body, then its rules, then the values the rules leave open; which failure
// answers a submission that breaks several, and with what text and status.
#include "creator/validators/host_submission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/gerr/builder.h"
#include "kit/jsonpb/jsonpb.h"
#include "slog/context/context.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/temp_dir.h"

namespace creator::validators {
namespace {

using tests::testing::RecordingLogger;

// Turns the error into its API form and reads the HTTP status. The tests below use it to tell the
// rule failures, which give 500, from the invalid arguments, which give 400.
int StatusOf(const kit::gerr::Error& err) { return kit::gerr::ToApiError(err)->Status(); }

// Each test gets its own recording logger, wired into ctx_, so the log assertions count only the
// lines that this test's validations wrote.
class HostSubmissionBodyTest : public ::testing::Test {
 protected:
  // Only one side is meaningful. An empty error means the body passed and info holds the result. A
  // non-empty error means info stays empty.
  struct Outcome {
    std::string error;  // empty: passed
    std::string info;   // the InstallInfo in reply form when it passed
  };
  // Parses the body into a fresh request. On failure it returns the error text. On success it
  // marshals only req.installinfo(). If marshalling itself fails, its error text goes into info,
  // so a comparison with the expected JSON fails instead of passing on an empty string.
  Outcome Validate(std::string_view body) {
    message::SubmitInstallInfoRequest req;
    auto r = SubmitInstallInfoPostParamValidateAndSetDefault(ctx_, body, &req);
    if (!r) return {r.error().Text(), ""};
    auto json = kit::jsonpb::Marshal(req.installinfo());
    return {"", json ? *json : json.error().Text()};
  }

  // logger_ is declared before ctx_ so it is built first, because members are initialized in
  // declaration order and ctx_ wraps logger_.
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  kit::ctx::Context ctx_ = slog::context::WithLogger(kit::ctx::Context(), logger_);
};

// The first case lacks only sshUsername. The second has only sshUsername and reports nodeType. The
// third lacks hosts and sshPort and reports hosts. So the keys are checked in a fixed order, and
// only the first missing one is named. A "null" body is treated like an object with no keys.
TEST_F(HostSubmissionBodyTest, RequiredKeysArePresenceByExactSpellingInOrder) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"nodeType":1,"hosts":[],"sshAuth":0,"sshPort":22})", "sshUsername is required but not set"},
      {R"({"sshUsername":"root"})", "nodeType is required but not set"},
      {R"({"nodeType":1,"sshAuth":0})", "hosts is required but not set"},
      {"null", "nodeType is required but not set"},
      // Null counts as present; the rules see the zero value.
      {R"({"nodeType":null,"hosts":null,"sshAuth":null,"sshPort":null,"sshUsername":null})", ""},
  };
  // The whole text is compared, so an empty expected error asserts that the body passed.
  for (const auto& c : cases) EXPECT_EQ(Validate(c.body).error, c.error) << c.body;
  // The required check logs nothing.
  EXPECT_TRUE(logger_->Errors().empty());
}

// The enum name "keyfile" is accepted for sshAuth, and the unknown key "other" is dropped. The
// string fields that were not sent come back as empty strings in the marshalled form.
TEST_F(HostSubmissionBodyTest, APassingBodyReachesTheInstallInfoInTheJsonMapping) {
  Outcome got = Validate(R"({"nodeType":1,"hosts":["10.0.0.1"],"sshAuth":"keyfile","sshPort":22,"sshUsername":"root",)"
                         R"("sshKeyfile":"/k","other":1})");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.info, R"({"nodeType":1,"hosts":["10.0.0.1"],"sshAuth":"keyfile","sshPort":22,"sshUsername":"root",)"
                      R"("sshPassword":"","sshKeyfile":"/k","masterHost":"","slaveHost":""})");
}

// A string where an array is expected, and a fractional port, both get past the object parse and
// fail in the codec. The error names the field and lacks the decoder prefix.
TEST_F(HostSubmissionBodyTest, ValuesOfTheWrongKindFailWithTheCodecTextAndAreLogged) {
  struct Case {
    std::string body, contains;
  } cases[] = {
      {R"({"nodeType":1,"hosts":"10.0.0.1","sshAuth":0,"sshPort":22,"sshUsername":"root"})", "hosts"},
      {R"({"nodeType":1,"hosts":[],"sshAuth":0,"sshPort":22.5,"sshUsername":"root"})", "sshPort"},
  };
  for (const auto& c : cases) {
    std::string error = Validate(c.body).error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.body << " -> " << error;
    EXPECT_FALSE(error.starts_with("json解析body失败")) << error;
  }
  auto errors = logger_->Errors();
  // One log line per case, so two in all, each with the codec's prefix.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& line : errors) EXPECT_TRUE(line.starts_with("jsonpb unmarshal error, e=")) << line;
}

using A = message::InstallInfo;

// A submission that passes every check: one host, password authentication.
message::InstallInfo OneHost() {
  // sshauth is left unset, so it keeps the zero value, password (0). That makes the password set
  // below the one the rules read.
  message::InstallInfo info;
  info.set_nodetype(1);
  info.add_hosts("10.0.0.1");
  info.set_sshport(22);
  info.set_sshusername("root");
  info.set_sshpassword("s3cret");
  return info;
}

// The rules come first and fail with a plain error, which answers 500.
TEST(CheckHostSubmissionTest, FirstFailingRuleWins) {
  // The fields are nodeType, the host list, the auth kind, and the password, keyfile, master and
  // slave values, followed by the expected error text (empty when the submission passes).
  struct Case {
    int nodeType;
    std::vector<std::string> hosts;
    message::InstallInfo::SshAuth auth;
    std::string password, keyfile, master, slave, want;
  };
  // Traced cases: nodeType 3 with two hosts fails the count rule before master or slave are read.
  // nodeType 1 with master and slave both "x" passes, because the cluster rules are skipped for
  // one host. The slave "B" is not found among "a", "b" and "c", so the match is case-sensitive.
  const Case cases[] = {
      {1, {"a"}, A::password, "", "", "", "", "sshPassword should not be empty when sshAuth is password"},
      {1, {"a"}, A::keyfile, "", "", "", "", "sshKeyfile should not be empty when sshAuth is keyfile"},
      {3, {"a", "b"}, A::password, "p", "", "a", "b", "the number of hosts should be equals to nodeType"},
      {1, {"a"}, A::password, "p", "", "x", "x", ""},
      {3,
       {"a", "b", "c"},
       A::password,
       "p",
       "",
       "",
       "b",
       "masterHost/slaveHost should not be empty when nodeType is cluster model"},
      {3,
       {"a", "b", "c"},
       A::keyfile,
       "",
       "/k",
       "a",
       "",
       "masterHost/slaveHost should not be empty when nodeType is cluster model"},
      {3, {"a", "b", "c"}, A::password, "p", "", "b", "b", "masterHost and slaveHost cannot be the same"},
      {3, {"a", "b", "c"}, A::password, "p", "", "x", "b", "masterHost not found in hosts"},
      {3, {"a", "b", "c"}, A::password, "p", "", "a", "B", "slaveHost not found in hosts"},
      {3, {"a", "b", "c"}, A::password, "p", "", "a", "c", ""},
      // A rule wins over a value the rules leave open.
      {2, {"a;b"}, A::password, "p", "", "", "", "the number of hosts should be equals to nodeType"},
  };
  // The port is fixed at 22 and the username is never set. So only the rule under test can fail,
  // and CheckHostSubmission does not itself require a username.
  for (const Case& c : cases) {
    message::InstallInfo info;
    info.set_nodetype(c.nodeType);
    for (const auto& h : c.hosts) info.add_hosts(h);
    info.set_sshauth(c.auth);
    info.set_sshport(22);
    info.set_sshpassword(c.password);
    info.set_sshkeyfile(c.keyfile);
    info.set_masterhost(c.master);
    info.set_slavehost(c.slave);
    auto r = CheckHostSubmission(info);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.want;
    if (!r) {
      // Every rule failure maps to status 500.
      EXPECT_EQ(StatusOf(r.error()), 500);
    }
  }
}

// Then the values the rules leave open: invalid arguments, which answer 400.
TEST(CheckHostSubmissionTest, RefusesHostsPortsAndAuthThatAreNotUsable) {
  // The temporary directory supplies a real readable key file, and also a path that is a directory
  // rather than a regular file.
  tests::testing::TempDir dir;
  const std::string key = dir.Write("id_rsa", "key");
  struct Case {
    std::function<void(message::InstallInfo&)> change;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {[](auto& i) { i.set_hosts(0, "10.0.0.1;reboot"); },
       "host \"10.0.0.1;reboot\" is neither an IP address nor a host name"},
      {[](auto& i) { i.set_hosts(0, "-oProxyCommand=x"); },
       "host \"-oProxyCommand=x\" is neither an IP address nor a host name"},
      {[](auto& i) { i.set_hosts(0, "a b"); }, "host \"a b\" is neither an IP address nor a host name"},
      // One host: its master and slave pass the rules unread, but not this check.
      {[](auto& i) { i.set_slavehost("10.0.0.2;reboot"); },
       "host \"10.0.0.2;reboot\" is neither an IP address nor a host name"},
      {[](auto& i) { i.set_sshauth(static_cast<message::InstallInfo::SshAuth>(2)); },
       "sshAuth 2 is neither password (0) nor keyfile (1)"},
      {[&](auto& i) {
         // The directory exists but is not a regular file, so it is refused like a missing path.
         i.set_sshauth(A::keyfile);
         i.set_sshkeyfile(dir.path());
       },
       "sshKeyfile " + dir.path() + " is not a readable regular file"},
      {[&](auto& i) {
         i.set_sshauth(A::keyfile);
         i.set_sshkeyfile(dir.File("none"));
       },
       "sshKeyfile " + dir.File("none") + " is not a readable regular file"},
      {[](auto& i) { i.set_sshport(0); }, "sshPort 0 is outside 1-65535"},
      {[](auto& i) { i.set_sshport(-22); }, "sshPort -22 is outside 1-65535"},
      {[](auto& i) { i.set_sshport(65536); }, "sshPort 65536 is outside 1-65535"},
      {[](auto& i) { i.set_hosts(0, "fe80::1"); }, ""},
      {[](auto& i) { i.set_hosts(0, "host-2.example"); }, ""},
      {[](auto& i) { i.set_hosts(0, "192.168.1.20"); }, ""},
      {[](auto& i) { i.set_sshport(65535); }, ""},
      {[&](auto& i) {
         i.set_sshauth(A::keyfile);
         i.set_sshkeyfile(key);
       },
       ""},
      // Password authentication never reads a key file named beside it.
      {[](auto& i) { i.set_sshkeyfile("/nonexistent/id_rsa"); }, ""},
  };
  // Each case starts from OneHost, which passes, and applies one change. Any failure therefore
  // comes from that change alone.
  for (const Case& c : cases) {
    auto info = OneHost();
    c.change(info);
    auto r = CheckHostSubmission(info);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    // ASSERT ends the test at the first case that is wrongly accepted, before r.error() is read
    // from a success.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(StatusOf(r.error()), 400) << c.want;
    // The text carries the code and name prefix "[100000]ERR_INVALID_ARGUMENT: " ahead of the
    // message.
    EXPECT_EQ(r.error().Text(), "[100000]ERR_INVALID_ARGUMENT: " + c.want);
  }
}

}  // namespace
}  // namespace creator::validators
