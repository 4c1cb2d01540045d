// merixd's middleware chain as start-up installs it, on a real engine on
// loopback: every middleware is there, and each sees what the ones outside
// it did.
#include "cmd/wiring/middleware_chain.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/auth/naive/naive.h"
#include "kit/tracing/tracer.h"
#include "slog/context/context.h"
#include "slog/context/reqctx/reqctx.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/recording_reporter.h"
#include "tests/testing/serving.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"

namespace cmd::wiring {
namespace {

// A file that cannot be opened yields no lines, so WaitUntil can poll before the access log
// exists.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MiddlewareChainTest, EachRequestPassesEveryMiddlewareInStartUpOrder) {
  tests::testing::TempDir dir;
  kit::rotating::Config access;
  access.filename = dir.path() + "/access.log";
  auto logger = std::make_shared<tests::testing::RecordingLogger>();
  auto reporter = std::make_shared<tests::testing::RecordingReporter>();
  auto tracer = kit::tracing::NewTracer(reporter, "merixd", "127.0.0.1:8080");
  ASSERT_TRUE(tracer.has_value());
  std::mutex mu;
  std::string reports;

  kit::http::Engine engine;
  // The report callback may run on the server's threads, so reports is guarded by mu.
  UseMiddlewares(engine, access, logger, *tracer, [&](std::string_view report) {
    std::lock_guard lock(mu);
    reports += report;
  });
  // The handler's body shows which middlewares left a request ID, an authenticated caller and a
  // span in the context.
  engine.Handle("GET", "/who", "Who", [](kit::http::Exchange& ex) {
    const std::string* id = slog::context::reqctx::RequestIdFrom(ex.ctx);
    const kit::auth::naive::OrgUser* caller = kit::auth::naive::OrgUserFrom(ex.ctx);
    const bool traced = kit::tracing::SpanFromContext(ex.ctx) != nullptr;
    slog::context::MustGetLogger(ex.ctx)->Info("who");
    ex.res.set_content((id ? "id " : "no id ") + (caller ? caller->User : "nobody") + (traced ? " traced" : ""),
                       "text/plain");
  });
  engine.Handle("GET", "/boom", "Boom", [](kit::http::Exchange&) { throw std::runtime_error("boom"); });
  tests::testing::Serving serving(engine);
  auto client = serving.Client();

  // The ORG and USER headers give naive auth its caller. "id ann traced" means the request-ID,
  // auth and tracing middlewares all ran before the handler.
  auto who = client.Get("/who", {{"ORG", "7"}, {"USER", "ann"}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  EXPECT_EQ(who->body, "id ann traced");
  // Only "who" is recorded, so the context logger is the one given to UseMiddlewares.
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"who"});

  auto boom = client.Get("/boom");
  ASSERT_TRUE(boom);
  // Recovery turns the thrown exception into a 500 and passes a report naming "GET /boom" to the
  // callback.
  EXPECT_EQ(boom->status, 500);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(reports.find("GET /boom"), std::string::npos) << reports;
  }

  // The access log is outside recovery: it writes the 500 recovery made.
  ASSERT_TRUE(tests::testing::WaitUntil([&] { return Lines(access.filename).size() == 2; }));
  const std::vector<std::string> logged = Lines(access.filename);
  EXPECT_NE(logged[0].find("| 200 |"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("| 500 |"), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("/boom"), std::string::npos) << logged[1];

  // Each request's span goes to the tracer given, the thrown one included.
  const std::vector<kit::tracing::SpanModel> spans = reporter->Spans();
  // One span per request, in request order, named as the routes were registered.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "Who");
  EXPECT_EQ(spans[1].name, "Boom");
}

}  // namespace
}  // namespace cmd::wiring
