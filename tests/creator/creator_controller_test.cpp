// The 21 creator routes and the feedback route on a real engine against
// recording fakes: which operation each method and path reaches with which
// request, the envelope and error replies byte for byte, body validation
// before the service, and what is not routed.
#include "creator/creator_controller.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "feedback/feedback_controller.h"
#include "internal/apierrors/apierrors.h"
#include "kit/http/engine.h"
#include "slog/context/context.h"
#include "tests/creator/controller_server.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/wait.h"
#include "tools/fakes/fake_feedback.h"
#include "tools/fakes/recording_service.h"

namespace creator {
namespace {

using testing::Answer;
using testing::Send;
using testing::Server;
using tools::fakes::FakeFeedback;
using tools::fakes::RecordingService;

// Fixture for the routing tests: a fresh recording service and feedback object per test, a Server
// built over both, and a client aimed at that server. Members are initialized in declaration
// order, so service_ and feedback_ exist before server_ takes them, and server_ exists before
// client_ is made from it. Moving server_ or client_ above the members they use would read objects
// not yet constructed.
class RoutesTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::shared_ptr<FakeFeedback> feedback_ = std::make_shared<FakeFeedback>();
  Server server_{service_, feedback_};
  httplib::Client client_ = server_.Client();
};

// Exact bytes of a success reply with no payload: code 0, empty error and message, data null. The
// success envelope has a message field and no codeExplain, while the error replies below have
// codeExplain and no message.
constexpr char kEmpty[] = R"({"code":0,"error":"","message":"","data":null})";

// Sends each row as one request on the shared client. Checks status 200, the JSON content type,
// the reply bytes when the row gives them, and that the recording service saw exactly one call
// with the row's operation and, when given, the request it received written as JSON. The
// SubmitInstallInfo row shows fields absent from the body coming out as zero values. The
// CreateDownloader row shows a body of {} becoming an empty components list.
TEST_F(RoutesTest, EveryRouteReachesItsOperationWithThePathAndBody) {
  struct Route {
    std::string method, path, body;
    std::string op;       // "" for the feedback route
    std::string request;  // the request message the service saw
    std::string reply;    // the whole reply body
  } routes[] = {
      {"POST", "/creator/s7",
       R"({"nodeType":1,"hosts":["10.0.0.1"],"sshAuth":"keyfile","sshPort":22,"sshUsername":"root"})",
       "SubmitInstallInfo",
       R"({"creatorID":"s7","installInfo":{"nodeType":1,"hosts":["10.0.0.1"],"sshAuth":"keyfile","sshPort":22,)"
       R"("sshUsername":"root","sshPassword":"","sshKeyfile":"","masterHost":"","slaveHost":""}})",
       kEmpty},
      {"DELETE", "/creator/s7", "", "TerminationCreator", R"({"creatorID":"s7"})", kEmpty},
      {"GET", "/gather", "", "GatherPackagesInfo", "", ""},
      {"GET", "/creator/s7/downloader/d9", "", "GetDownloadProgress", R"({"creatorID":"s7","downloaderID":"d9"})", ""},
      {"PUT", "/stage/env_check", "", "EnterStage", R"({"stage":"env_check"})", kEmpty},
      {"POST", "/creator", R"({"action":"upgrade","isOnline":true})", "CreateCreator",
       R"({"creator":{"action":"upgrade","isOnline":true}})",
       R"({"code":0,"error":"","message":"","data":{"creatorID":"s1"}})"},
      {"GET", "/creator/s7/listing", "", "GetUpgradePkgList", R"({"creatorID":"s7"})", ""},
      {"GET", "/creator/s7/runner/0", "", "GetRunnerProgress", R"({"creatorID":"s7","runnerID":"0"})", ""},
      {"GET", "/api/v2/statuses", "", "GetStatusesV2", "",
       R"({"code":0,"error":"","message":"","data":{"isInstall":false,"status":"none","creatorId":"",)"
       R"("downloadId":"","runnerId":"","installDone":false,"isOnline":false}})"},
      {"GET", "/offline/extract-pkg/s7", "", "ExtractOfflinePkg", R"({"creatorID":"s7"})", ""},
      {"POST", "/api/v1/deploy/report", R"({"ip":"10.0.0.1","pkg_name":"mysql","status":"ok"})", "DeployReport",
       R"({"deployReport":{"org":0,"ip":"10.0.0.1","start_time":0,"end_time":0,"pkg_name":"mysql","status":"ok",)"
       R"("msg":"","current":0,"total":0}})",
       kEmpty},
      {"POST", "/api/v1/deploy_version", R"({"ip":"10.0.0.1","data":null})", "DeployVersion",
       R"({"deployVersion":{"org":0,"ip":"10.0.0.1","startTime":0,"endTime":0,"status":"","msg":"","current":0,)"
       R"("total":0,"data":null}})",
       kEmpty},
      {"GET", "/creator/s7/checklist", "", "CheckEnv", R"({"creatorID":"s7"})", ""},
      {"POST", "/check-env-previous-step", "", "CheckEnvPreviousStep", "", kEmpty},
      {"POST", "/creator/s7/runner/0", "", "RetryRunner", R"({"creatorID":"s7","runnerID":"0"})", kEmpty},
      {"GET", "/api/v1/vantrel-info", "", "GetVantrelLoginInfo", "", ""},
      {"POST", "/creator/s7/downloader", "{}", "CreateDownloader",
       R"({"creatorID":"s7","components":{"components":[]}})", ""},
      {"GET", "/online", "", "CheckOnlineMode", "",
       R"({"code":0,"error":"","message":"","data":{"isOnline":true,"msg":""}})"},
      {"POST", "/creator/s7/downloader/d9", R"({"components":[{"name":"mysql"}]})", "RetryDownloadComponent", "",
       kEmpty},
      {"POST", "/creator/s7/runner", "", "CreateRunner", R"({"creatorID":"s7"})", ""},
      {"GET", "/feedback/collect", "", "", "",
       R"({"code":0,"error":"","message":"","data":{"eventId":"12345-20240105093007-abcdEFGH","install":false,)"
       R"("org":12345,"startTime":0,"endTime":0,"details":null}})"},
  };
  // Clear runs before each request so Calls() holds only the call made by this row, not those left
  // from earlier rows.
  for (const auto& r : routes) {
    service_->Clear();
    Answer got = Send(client_, r.method, r.path, r.body);
    EXPECT_EQ(got.status, 200) << r.method << " " << r.path << ": " << got.body;
    EXPECT_EQ(got.content_type, "application/json; charset=utf-8") << r.path;
    // An empty reply in a row means the body is not compared; only status and content type are.
    if (!r.reply.empty()) {
      EXPECT_EQ(got.body, r.reply) << r.method << " " << r.path;
    }
    auto calls = service_->Calls();
    // The feedback route is the one row with no operation: it reaches the feedback object, so the
    // recording service must have seen no call at all.
    if (r.op.empty()) {
      EXPECT_TRUE(calls.empty()) << r.path;
      continue;
    }
    // ASSERT_EQ returns from the whole test, not just this row. That keeps calls[0] from being
    // read on an empty list, but leaves later rows unchecked once one route misses.
    ASSERT_EQ(calls.size(), 1u) << r.method << " " << r.path;
    EXPECT_EQ(calls[0].op, r.op) << r.method << " " << r.path;
    if (!r.request.empty()) {
      EXPECT_EQ(calls[0].request, r.request) << r.method << " " << r.path;
    }
  }
}

// A known path with the wrong method and an unknown path both get 404 with a plain-text body, not
// the JSON envelope. The cases cover an empty path segment, an extra trailing segment, and methods
// a routed path does not accept: POST on /gather and /feedback/collect, GET on
// /offline/upload-pkg, PUT on /creator/s7, DELETE under /stage.
TEST_F(RoutesTest, UnroutedPathsAndMethodsAreNotFound) {
  struct Case {
    std::string method, path;
  } cases[] = {
      {"GET", "/creator"},
      {"PUT", "/creator/s7"},
      {"GET", "/creator//checklist"},
      {"GET", "/creator/s7/checklist/x"},
      {"POST", "/gather"},
      {"GET", "/nothing"},
      {"DELETE", "/stage/deploy"},
      {"POST", "/feedback/collect"},
      {"GET", "/offline/upload-pkg"},
  };
  for (const auto& c : cases) {
    Answer got = Send(client_, c.method, c.path);
    EXPECT_EQ(got.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(got.body, "404 page not found") << c.method << " " << c.path;
  }
  // Checked once after the loop: service_ is never cleared in this test, so any routed call from
  // any case would show here.
  EXPECT_TRUE(service_->Calls().empty());
}

// Each error is given both to the recording service and to the feedback object, and every route
// tried must reply with the same status and body. Invalid argument and failed precondition give
// 400, not found 404, aborted and already exists 409, internal 500. A plain Error and one that
// wraps a coded error both give 500 with code 500 and ERR_UNKNOWN_ERROR. The wrapped case keeps
// the inner [100005]ERR_NOT_FOUND text in its message, yet still answers 500: the inner code does
// not choose the reply.
TEST_F(RoutesTest, ServiceErrorsAreAnsweredWithTheirStatusAndBody) {
  using namespace internal::apierrors;
  struct Case {
    kit::gerr::Error err;
    int status;
    std::string body;
  } cases[] = {
      {NewErrorInvalidArgument("x"), 400,
       R"({"code":100000,"codeExplain":"ERR_INVALID_ARGUMENT","error":"x","data":null})"},
      {NewErrorFailedPreCondition("没有foo这个步骤"), 400,
       R"({"code":100001,"codeExplain":"ERR_FAILED_PRECONDITION","error":"没有foo这个步骤","data":null})"},
      {NewErrorNotFound("x"), 404, R"({"code":100005,"codeExplain":"ERR_NOT_FOUND","error":"x","data":null})"},
      {NewErrorAborted("x"), 409, R"({"code":100006,"codeExplain":"ERR_ABORTED","error":"x","data":null})"},
      {NewErrorAlreadyExists("x"), 409,
       R"({"code":100007,"codeExplain":"ERR_ALREADY_EXISTS","error":"x","data":null})"},
      {NewErrorInternal("x"), 500, R"({"code":100011,"codeExplain":"ERR_INTERNAL","error":"x","data":null})"},
      {kit::gerr::Error("other creator is running"), 500,
       R"({"code":500,"codeExplain":"ERR_UNKNOWN_ERROR","error":"other creator is running","data":null})"},
      {kit::gerr::Error::Wrap("wrapped", NewErrorNotFound("x")), 500,
       R"({"code":500,"codeExplain":"ERR_UNKNOWN_ERROR","error":"wrapped: [100005]ERR_NOT_FOUND: x","data":null})"},
  };
  for (const auto& c : cases) {
    // Both error slots are overwritten at the start of each case, so no reset is needed between
    // cases.
    service_->FailWith(c.err);
    feedback_->err = c.err;
    // Three GET routes: one with path parameters, one whose operation takes no request, and the
    // feedback route, which has its own controller but must answer errors the same way.
    for (const char* path : {"/creator/s7/checklist", "/api/v2/statuses", "/feedback/collect"}) {
      Answer got = Send(client_, "GET", path);
      EXPECT_EQ(got.status, c.status) << path;
      EXPECT_EQ(got.body, c.body) << path;
      EXPECT_EQ(got.content_type, "application/json; charset=utf-8") << path;
    }
    // DELETE answers kEmpty on success, so this also covers a failing operation that has no result
    // payload.
    Answer del = Send(client_, "DELETE", "/creator/s7");
    EXPECT_EQ(del.status, c.status);
    EXPECT_EQ(del.body, c.body);
  }
}

// Every body here must be refused with 400 and code 100000 before any operation runs, which the
// single Calls() check after the loop proves. Rows with an empty error check only the code. The
// rows cover a missing required field (isOnline, hosts, data), pkg_name sent as pkgName and so
// counted as unset, an enum name in the wrong case, a bool given as a string, a top-level array,
// and components given as an object or as a string.
TEST_F(RoutesTest, BadBodiesAreRefusedBeforeTheService) {
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/creator", R"({"action":"install"})", "isOnline is required but not set"},
      {"/creator", R"({"action":"Upgrade","isOnline":true})", ""},
      {"/creator", R"({"action":"install","isOnline":"true"})", ""},
      {"/creator", "[]", "json解析body失败， err=the body is an array, not a JSON object"},
      {"/creator/s7", R"({"nodeType":1})", "hosts is required but not set"},
      {"/api/v1/deploy/report", R"({"ip":"a","pkgName":"x","status":"ok"})", "pkg_name is required but not set"},
      {"/api/v1/deploy_version", R"({"ip":"a"})", "data is required but not set"},
      {"/creator/s7/downloader", R"({"components":{}})", ""},
      {"/creator/s7/downloader/d1", R"({"components":"x"})", ""},
      {"/creator", "{\"action\":\"\xc3\x28\",\"isOnline\":true}", ""},
  };
  for (const auto& c : cases) {
    Answer got = Send(client_, "POST", c.path, c.body);
    EXPECT_EQ(got.status, 400) << c.path << " " << c.body;
    // Parsed without exceptions: a body that is not JSON yields a discarded value, so is_object
    // fails the ASSERT with the body shown instead of throwing.
    auto json = nlohmann::json::parse(got.body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << got.body;
    EXPECT_EQ(json["code"], 100000) << got.body;
    EXPECT_EQ(json["codeExplain"], "ERR_INVALID_ARGUMENT");
    if (!c.error.empty()) {
      EXPECT_EQ(json["error"], c.error) << c.body;
    }
  }
  // One check after the loop covers every row, since nothing clears the recorded calls in between.
  EXPECT_TRUE(service_->Calls().empty());
  // An empty body is no JSON at all.
  Answer empty = Send(client_, "POST", "/creator", "");
  // Kept outside the table because the error text goes on with the parser's own message; only its
  // fixed prefix is compared.
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find(R"("error":"json解析body失败， err=)"), std::string::npos) << empty.body;
}

// The engine hands over a body it could not read, or would not hold past its
// bound: the JSON routes answer without calling the service and log why.
TEST(BodyFaultTest, UnreadableBodiesAre400AndBodiesPastTheBound413) {
  auto service = std::make_shared<RecordingService>();
  auto logger = std::make_shared<tests::testing::RecordingLogger>();
  // This Server also takes a logger, so the error lines the controller writes can be read back at
  // the end.
  Server server(service, std::make_shared<FakeFeedback>(), "", logger);
  auto client = server.Client();

  // The header claims br coding for a body that is plain JSON, so reading the body fails. The
  // reply is 400, code 100000, carrying the decoding error rather than a JSON parse error.
  auto res = client.Post("/creator", {{"Content-Encoding", "br"}}, "{\"action\":0}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto json = nlohmann::json::parse(res->body, nullptr, false);
  EXPECT_EQ(json["code"], 100000) << res->body;
  EXPECT_EQ(json["error"], "获取body失败， err=body does not decode as Content-Encoding \"br\"") << res->body;

  // A host list far larger than any real one (the bound is 16 MiB).
  const std::string huge = "{\"hosts\":[\"" + std::string(17 << 20, 'h') + "\"]}";
  // 17 << 20 is 17825792 bytes of h, over the 16777216-byte bound. So the reply is 413 with code
  // 100008 and the JSON content type, and the service is never reached.
  res = server.Client().Post("/creator/s7", huge, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"({"code":100008,"codeExplain":"ERR_RESOURCE_EXHAUSTED",)"
                       R"("error":"request body too large: more than 16777216 bytes","data":null})");

  EXPECT_TRUE(service->Calls().empty());
  // Both body faults are logged at error level, in request order, with the same error text the
  // replies carry.
  EXPECT_EQ(logger->Lines(slog::Level::kError),
            (std::vector<std::string>{"get body error, err=body does not decode as Content-Encoding \"br\"",
                                      "get body error, err=request body too large: more than 16777216 bytes"}));
}

// A multipart upload with a plain field and a pkg file whose content holds CRLF and a line that
// starts like a delimiter, so the content must be passed on byte for byte. The service gets the
// file name, the content type and a path it reads during the call. After the reply that path must
// be gone, whether the service succeeded or failed.
TEST_F(RoutesTest, UploadStreamsThePkgPartToATemporaryFileRemovedAfterTheRequest) {
  httplib::MultipartFormDataItems items = {
      {"note", "a value", "", ""},
      {"pkg", std::string("\x1f\x8b archive bytes\r\n--not-a-boundary\r\n", 36), "offline.tar.gz", "application/gzip"},
  };
  auto r = client_.Post("/offline/upload-pkg", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, kEmpty);
  auto calls = service_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "UploadOfflinePkg");
  EXPECT_EQ(calls[0].file.filename, "offline.tar.gz");
  EXPECT_EQ(calls[0].file.content_type, "application/gzip");
  // file_bytes is what the recording service read from the path while the call ran; the path
  // itself no longer exists by now.
  EXPECT_EQ(calls[0].file_bytes, std::string("\x1f\x8b archive bytes\r\n--not-a-boundary\r\n", 36));
  EXPECT_FALSE(std::filesystem::exists(calls[0].file.path)) << calls[0].file.path;

  // Also removed when the service fails.
  service_->Clear();
  // A failing service still gets exactly one call and the reply is 500; the temporary file is
  // removed on this path too.
  service_->FailWith(internal::apierrors::NewErrorInternal("解压包失败，err=x"));
  auto failed = client_.Post("/offline/upload-pkg", items);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  ASSERT_EQ(service_->Calls().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(service_->Calls()[0].file.path));
}

TEST_F(RoutesTest, UploadWithoutMultipartOrWithoutPkgFileIsRefused) {
  // The expected text is passed through nlohmann::json dump, so quotes inside it, as around pkg,
  // appear escaped the way the reply writes them.
  auto expect400 = [](const httplib::Result& r, const std::string& text) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"code":100000,"codeExplain":"ERR_INVALID_ARGUMENT","error":)" + nlohmann::json(text).dump() +
                           R"(,"data":null})");
  };
  // A body that is not multipart at all is refused by its Content-Type alone.
  expect400(client_.Post("/offline/upload-pkg", "raw bytes", "application/octet-stream"),
            "request Content-Type isn't multipart/form-data");
  // A file under another field name does not count; only the field named pkg is read.
  expect400(client_.Post("/offline/upload-pkg", httplib::MultipartFormDataItems{{"file", "x", "a.tar.gz", ""}}),
            "no file in the multipart form field \"pkg\"");
  // A plain value named pkg is no file.
  expect400(client_.Post("/offline/upload-pkg", httplib::MultipartFormDataItems{{"pkg", "x", "", ""}}),
            "no file in the multipart form field \"pkg\"");
  // A body cut before its closing delimiter, and a form without a boundary.
  const std::string cut = "--xyz\r\nContent-Disposition: form-data; name=\"pkg\"; filename=\"a.tar.gz\"\r\n\r\ndata";
  // cut ends after its data with no closing delimiter, so the form never reaches its end and
  // cannot be read.
  expect400(client_.Post("/offline/upload-pkg", cut, "multipart/form-data; boundary=xyz"),
            "the multipart body could not be read");
  // The same body with no boundary parameter: the form cannot be split into parts at all.
  expect400(client_.Post("/offline/upload-pkg", cut, "multipart/form-data"), "the multipart body could not be read");
  // Padding past its bound after a delimiter: a megabyte of blanks, a few KiB
  // on the wire with a gzip coding; a boundary longer than the format allows.
  const std::string padded = "--xyz" + std::string(1 << 20, ' ') + cut.substr(5) + "\r\n--xyz--\r\n";
  // padded puts a megabyte of blanks between the opening delimiter and its line end, followed by a
  // complete part and closing delimiter, so only the padding is wrong. A compressing client sends
  // it small, so the bound has to apply to the decoded body, not to the bytes on the wire.
  httplib::Client gzipping = server_.Client();
  gzipping.set_compress(true);
  expect400(gzipping.Post("/offline/upload-pkg", padded, "multipart/form-data; boundary=xyz"),
            "the multipart body could not be read");
  // 71 characters is one more than the 70 the multipart format allows for a boundary; the rest of
  // this body is well formed.
  const std::string boundary(71, 'b');
  expect400(client_.Post("/offline/upload-pkg", "--" + boundary + cut.substr(5) + "\r\n--" + boundary + "--\r\n",
                         "multipart/form-data; boundary=" + boundary),
            "the multipart body could not be read");
  // None of the refused forms reached the service.
  EXPECT_TRUE(service_->Calls().empty());
}

// Holds every statuses call inside the service and fills the server with 32 such waiting requests,
// each on its own connection. Then checks that a deploy_version report still answers 200 before
// the waiters are released. Each waiter writes only its own slot of statuses, and the slots are
// read only after join.
TEST_F(RoutesTest, BlockedRequestsDoNotStopOtherRequests) {
  service_->BlockStatuses(true);
  constexpr int kBlocked = 32;
  std::vector<std::thread> waiters;
  std::vector<int> statuses(kBlocked, 0);
  for (int i = 0; i < kBlocked; ++i) {
    waiters.emplace_back([this, i, &statuses] {
      httplib::Client c = server_.Client();
      auto r = c.Get("/api/v2/statuses");
      // -1 marks a request that got no response at all.
      statuses[i] = r ? r->status : -1;
    });
  }
  // The report is sent only once all 32 calls are held inside the service, not while some are
  // still on their way.
  EXPECT_TRUE(tests::testing::WaitUntil([this] { return service_->Waiting() >= kBlocked; }))
      << service_->Waiting() << " of " << kBlocked << " requests wait";
  // A host's report still gets through while every waiter holds its connection.
  Answer report = Send(client_, "POST", "/api/v1/deploy_version", R"({"ip":"10.0.0.1","data":{}})");
  EXPECT_EQ(report.status, 200) << report.body;
  // Release lets the held calls return; each of them must then answer 200.
  service_->Release();
  for (auto& t : waiters) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
}

}  // namespace
}  // namespace creator
