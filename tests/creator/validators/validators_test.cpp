// Body validators: required keys by exact spelling and presence, the JSON
// mapping of the inner message, and the texts of every failure.
#include "creator/validators/validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/jsonpb/jsonpb.h"
#include "slog/context/context.h"
#include "tests/testing/recording_logger.h"

namespace creator::validators {
namespace {

using tests::testing::RecordingLogger;

// Each test gets a fresh recording logger wired into ctx_, so the log counts cover only that
// test's validations.
class ValidatorsTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  kit::ctx::Context ctx_ = slog::context::WithLogger(kit::ctx::Context(), logger_);
};

// If marshalling fails, the error text is returned in place of the JSON, so an expected-JSON
// comparison fails instead of matching by chance.
std::string Json(const google::protobuf::Message& msg) {
  auto text = kit::jsonpb::Marshal(msg);
  return text ? *text : text.error().Text();
}

// The host submission's body has its own tests (host_submission_test.cpp).
enum class Call { kCreateCreator, kDeployReport, kDeployVersion, kCreateDownloader, kRetry };

struct Outcome {
  std::string error;  // empty: passed
  std::string inner;  // the inner message in reply form when it passed
};

// Runs the validator that matches the call into a fresh request. It reports the inner message that
// validator fills: creator, deployreport, deployversion, or components for both the downloader and
// the retry calls.
Outcome Validate(const kit::ctx::Context& ctx, Call call, std::string_view body) {
  auto done = [](const kit::gerr::Result<void>& r, const google::protobuf::Message& inner) {
    return r ? Outcome{"", Json(inner)} : Outcome{r.error().Text(), ""};
  };
  switch (call) {
    case Call::kCreateCreator: {
      message::CreateCreatorRequest req;
      auto r = CreateCreatorPostParamValidateAndSetDefault(ctx, body, &req);
      return done(r, req.creator());
    }
    case Call::kDeployReport: {
      message::DeployReportRequest req;
      auto r = DeployReportPostParamValidateAndSetDefault(ctx, body, &req);
      return done(r, req.deployreport());
    }
    case Call::kDeployVersion: {
      message::DeployVersionRequest req;
      auto r = DeployVersionPostParamValidateAndSetDefault(ctx, body, &req);
      return done(r, req.deployversion());
    }
    case Call::kCreateDownloader: {
      message::CreateDownloaderRequest req;
      auto r = CreateDownloaderPostParamValidateAndSetDefault(ctx, body, &req);
      return done(r, req.components());
    }
    case Call::kRetry: {
      message::RetryDownloadComponentRequest req;
      auto r = RetryDownloadComponentPostParamValidateAndSetDefault(ctx, body, &req);
      return done(r, req.components());
    }
  }
  // Reached only for a value outside the five enumerators; the return keeps every path returning a
  // value.
  return {};
}

// For DeployReport, the JSON name "pkgName" does not satisfy the required "pkg_name", so presence
// is checked by exact key. Keys nested inside "x" are not looked at, and a "null" body counts as
// having no keys.
TEST_F(ValidatorsTest, RequiredKeysArePresenceByExactSpellingInOrder) {
  struct Case {
    Call call;
    std::string body;
    std::string error;
  } cases[] = {
      {Call::kCreateCreator, R"({"action":"install"})", "isOnline is required but not set"},
      {Call::kCreateCreator, R"({})", "action is required but not set"},
      {Call::kCreateCreator, "null", "action is required but not set"},
      {Call::kDeployReport, R"({"ip":"1.2.3.4","pkgName":"mysql","status":"ok"})", "pkg_name is required but not set"},
      {Call::kDeployReport, R"({"pkg_name":"mysql","status":"ok"})", "ip is required but not set"},
      {Call::kDeployReport, R"({"ip":"1.2.3.4","pkg_name":"mysql"})", "status is required but not set"},
      {Call::kDeployVersion, R"({"ip":"1.2.3.4"})", "data is required but not set"},
      {Call::kDeployVersion, R"({"data":{}})", "ip is required but not set"},
      // Nested objects are not looked into.
      {Call::kDeployVersion, R"({"x":{"ip":"1.2.3.4","data":{}}})", "ip is required but not set"},
  };
  for (const auto& c : cases) {
    Outcome got = Validate(ctx_, c.call, c.body);
    EXPECT_EQ(got.error, c.error) << c.body;
  }
  // The required check logs nothing.
  EXPECT_TRUE(logger_->Errors().empty());
}

// action null and action 1 give "install" and "upgrade", so install is the zero value. A numeric
// enum is accepted. An empty expected inner means only the pass is checked.
TEST_F(ValidatorsTest, PassingBodiesReachTheInnerMessageInTheJsonMapping) {
  struct Case {
    Call call;
    std::string body;
    std::string inner;
  } cases[] = {
      // Null counts as present and leaves the zero value.
      {Call::kCreateCreator, R"({"action":null,"isOnline":null})", R"({"action":"install","isOnline":false})"},
      {Call::kCreateCreator, R"({"action":"upgrade","isOnline":true,"other":1})",
       R"({"action":"upgrade","isOnline":true})"},
      {Call::kCreateCreator, R"({"action":1,"isOnline":false})", R"({"action":"upgrade","isOnline":false})"},
      // Both spellings: the JSON name wins whatever the order.
      {Call::kDeployReport, R"({"ip":"a","pkg_name":"x","pkgName":"y","status":"ok"})", ""},
      {Call::kDeployReport, R"({"ip":"a","pkgName":"y","pkg_name":"x","status":"ok"})", ""},
      {Call::kCreateDownloader, "{}", R"({"components":[]})"},
      {Call::kCreateDownloader, "null", R"({"components":[]})"},
      {Call::kRetry, R"({"components":[{"name":"mysql","version":"5.7"}]})", ""},
  };
  for (const auto& c : cases) {
    Outcome got = Validate(ctx_, c.call, c.body);
    EXPECT_EQ(got.error, "") << c.body;
    if (!c.inner.empty()) {
      EXPECT_EQ(got.inner, c.inner) << c.body;
    }
  }
  // In both key orders pkg_name() ends up "y", the value given under pkgName.
  for (const char* body : {R"({"ip":"a","pkg_name":"x","pkgName":"y","status":"ok"})",
                           R"({"ip":"a","pkgName":"y","pkg_name":"x","status":"ok"})"}) {
    message::DeployReportRequest req;
    ASSERT_TRUE(DeployReportPostParamValidateAndSetDefault(ctx_, body, &req));
    EXPECT_EQ(req.deployreport().pkg_name(), "y") << body;
  }
}

// The seven bodies are empty, an array, a number, a string, a truncated object, a bool, and an
// object holding a byte that is not valid UTF-8. Each one fails with the decoder prefix and some
// further text.
TEST_F(ValidatorsTest, BodiesThatAreNoObjectFailWithTheDecoderText) {
  const std::string prefix = "json解析body失败， err=";
  for (const char* body : {"", "[]", "1", "\"x\"", "{", "true", "{\"action\":\"\xff\"}"}) {
    Outcome got = Validate(ctx_, Call::kCreateCreator, body);
    ASSERT_TRUE(got.error.starts_with(prefix)) << body << " -> " << got.error;
    EXPECT_GT(got.error.size(), prefix.size()) << body;
  }
  auto errors = logger_->Errors();
  // One log line per body. The extra call on the array comes after the count, so it does not
  // change it.
  ASSERT_EQ(errors.size(), 7u);
  EXPECT_TRUE(errors[0].starts_with("json unmarshal error, e=")) << errors[0];
  EXPECT_EQ(Validate(ctx_, Call::kCreateCreator, "[]").error, prefix + "the body is an array, not a JSON object");
}

// The capitalized "Upgrade" is refused by the codec rather than read as the zero value, and so is
// a quoted bool.
TEST_F(ValidatorsTest, ValuesOfTheWrongKindFailWithTheCodecTextAndAreLogged) {
  struct Case {
    Call call;
    std::string body;
    std::string contains;
  } cases[] = {
      // An unknown enum name would otherwise turn an upgrade into an install.
      {Call::kCreateCreator, R"({"action":"Upgrade","isOnline":true})", "Upgrade"},
      {Call::kCreateCreator, R"({"action":"install","isOnline":"true"})", "isOnline"},
  };
  for (const auto& c : cases) {
    Outcome got = Validate(ctx_, c.call, c.body);
    EXPECT_NE(got.error.find(c.contains), std::string::npos) << c.body << " -> " << got.error;
    EXPECT_FALSE(got.error.starts_with("json解析body失败")) << got.error;
  }
  auto errors = logger_->Errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& line : errors) EXPECT_TRUE(line.starts_with("jsonpb unmarshal error, e=")) << line;
}

// 100000 opening and closing brackets sit under a map value the codec must read. It refuses them
// with the 100-level limit. The same depth under an unknown key passes.
TEST_F(ValidatorsTest, DeepNestingIsRefusedWithTheCodecText) {
  const int depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Outcome got = Validate(ctx_, Call::kDeployVersion, R"({"ip":"a","data":{"deploy_status":{"k":)" + deep + "}}}");
  EXPECT_NE(got.error.find("nested more than 100 levels deep"), std::string::npos) << got.error;
  // Under an unknown key the nesting is never read.
  EXPECT_EQ(Validate(ctx_, Call::kCreateDownloader, R"({"x":)" + deep + "}").error, "");
}

// Each validator here copies only the parameters its message names. The retry request gets no
// components from the path, and an empty map leaves creatorid empty.
TEST(PathParamsTest, CopiesEveryNamedParameterAndNothingElse) {
  PathParams params{{"creatorID", "s1"}, {"downloaderID", "d2"}, {"runnerID", "0"}, {"stage", "deploy"}};
  message::RetryDownloadComponentRequest retry;
  RetryDownloadComponentUrlParamValidateAndSetDefault(params, &retry);
  EXPECT_EQ(retry.creatorid(), "s1");
  EXPECT_EQ(retry.downloaderid(), "d2");
  EXPECT_FALSE(retry.has_components());
  message::GetRunnerProgressRequest runner;
  GetRunnerProgressUrlParamValidateAndSetDefault(params, &runner);
  EXPECT_EQ(runner.runnerid(), "0");
  message::EnterStageRequest stage;
  EnterStageUrlParamValidateAndSetDefault(params, &stage);
  EXPECT_EQ(stage.stage(), "deploy");
  message::CheckEnvRequest check;
  CheckEnvUrlParamValidateAndSetDefault({}, &check);
  EXPECT_EQ(check.creatorid(), "");
}

}  // namespace
}  // namespace creator::validators
