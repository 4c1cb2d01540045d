// The middlewares in the order start-up installs them, each against a real
// engine on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/http/access_log.h"
#include "kit/http/context_middleware.h"
#include "kit/http/engine.h"
#include "kit/http/recovery.h"
#include "kit/http/zipkin.h"
#include "kit/tracing/b3.h"
#include "kit/tracing/writer_reporter.h"
#include "slog/context/context.h"
#include "slog/context/reqctx/reqctx.h"
#include "slog/corelog/corelog.h"
#include "tests/kit/http/serving.h"
#include "tests/testing/recording_reporter.h"
#include "tests/testing/temp_dir.h"

namespace kit::http {
namespace {

using testing::Serving;
using tests::testing::RecordingReporter;

// A path that cannot be opened yields no lines rather than an error, which the disabled trace file
// case depends on.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------- tracing

class ZipkinTest : public ::testing::Test {
 protected:
  // Recovery goes in before the tracing middleware; the throwing-handler test expects the span to
  // carry the handler's own 200 and 7-byte reply, not Recovery's 500, while the client still gets
  // the 500.
  ZipkinTest() {
    // reporter_ is already built here because default member initializers run before the
    // constructor body, in declaration order. The recording reporter keeps every finished span for
    // Spans() to read back.
    tracer_ = *kit::tracing::NewTracer(reporter_, "merixd", "127.0.0.1:8080");
    // Reports arrive on the engine's threads, so the mutex guards recovered_.
    engine_.Use(Recovery([this](std::string_view r) {
      std::lock_guard lock(mu_);
      recovered_ += r;
    }));
    engine_.Use(ZipkinMiddleware(tracer_));
    engine_.Handle("GET", "/api/v2/statuses", "GetStatusesV2", [](Exchange& ex) {
      // A span in the exchange's context shows that the tracing middleware ran before the handler.
      EXPECT_NE(kit::tracing::SpanFromContext(ex.ctx), nullptr);
      ex.res.set_content("{\"code\":0}", "application/json");
    });
    engine_.Handle("DELETE", "/creator/:creatorID", "TerminationCreator", [](Exchange&) {});
    // "partial" is set before the throw, so the span's response size is 7 even though the client
    // gets an empty 500.
    engine_.Handle("POST", "/boom", "Boom", [](Exchange& ex) {
      ex.res.set_content("partial", "text/plain");
      throw std::runtime_error("boom");
    });
  }

  // Declared before tracer_, so the constructor can hand it to NewTracer.
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<kit::tracing::Tracer> tracer_;
  // Members are destroyed in reverse order, so the engine goes before the tracer it holds a handle
  // to.
  Engine engine_;
  std::mutex mu_;
  std::string recovered_;
};

// Three requests give three spans in request order: routed, unrouted and routed with an empty
// reply.
TEST_F(ZipkinTest, StartAndEndTagsOfRoutedUnroutedAndEmptyReplies) {
  Serving serving(engine_);
  auto client = serving.Client();
  ASSERT_TRUE(client.Get("/api/v2/statuses?verbose=1", {{"ORG", "12"}, {"user", "u1"}}));
  ASSERT_TRUE(client.Get("/nothing"));
  ASSERT_TRUE(client.Delete("/creator/c1"));

  auto spans = reporter_->Spans();
  ASSERT_EQ(spans.size(), 3u);
  const auto& ok = spans[0];
  EXPECT_EQ(ok.name, "GetStatusesV2");
  EXPECT_EQ(ok.kind, "SERVER");
  EXPECT_FALSE(ok.shared);
  EXPECT_EQ(ok.remote_endpoint->ipv4, "127.0.0.1");
  EXPECT_NE(ok.remote_endpoint->port, 0);
  EXPECT_EQ(ok.local_endpoint->service_name, "merixd");
  // The org and user tags come from the ORG and user request headers. The response size is the 10
  // bytes of {"code":0}, and the request size is 0 because a GET carries no body.
  EXPECT_EQ(ok.tags, (std::map<std::string, std::string>{{"org", "12"},
                                                         {"user", "u1"},
                                                         {"http.method", "GET"},
                                                         {"http.url", "/api/v2/statuses?verbose=1"},
                                                         {"http.request.size", "0"},
                                                         {"http.status_code", "200"},
                                                         {"http.response.size", "10"}}));

  const auto& missing = spans[1];
  EXPECT_EQ(missing.name, "GET");  // no route: named after the method
  EXPECT_EQ(missing.tags.at("error"), "404");
  EXPECT_EQ(missing.tags.at("http.status_code"), "404");
  // The org tag is present even when the header is absent, with an empty value.
  EXPECT_EQ(missing.tags.at("org"), "");

  const auto& empty = spans[2];
  EXPECT_EQ(empty.name, "TerminationCreator");
  EXPECT_EQ(empty.tags.count("error"), 0u);
  // An empty reply is tagged -1 rather than 0.
  EXPECT_EQ(empty.tags.at("http.response.size"), "-1");
}

// Valid B3 headers make the server span join the caller's trace and span IDs (shared); invalid
// ones start a new trace.
TEST_F(ZipkinTest, JoinsValidB3HeadersAndIgnoresInvalidOnes) {
  Serving serving(engine_);
  auto client = serving.Client();
  const std::string trace = "463ac35c9f6413ad", span = "a2fb4a1d1a96d312";

  auto res = client.Get("/api/v2/statuses", {{"X-B3-TraceId", trace}, {"X-B3-SpanId", span}, {"X-B3-Sampled", "1"}});
  ASSERT_TRUE(res);
  auto spans = reporter_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(kit::tracing::TraceIdHex(spans[0].context), trace);
  EXPECT_EQ(kit::tracing::IdHex(spans[0].context.id), span);
  EXPECT_TRUE(spans[0].shared);

  // Sampled 0: traced, but never reported.
  reporter_->Clear();
  // Lower-case header names are accepted too, and sampled 0 keeps the span out of the reporter
  // while the request is still answered.
  res = client.Get("/api/v2/statuses", {{"x-b3-traceid", trace}, {"x-b3-spanid", span}, {"x-b3-sampled", "0"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(reporter_->Spans().empty());

  // Garbage: a new trace, and the request is served.
  res = client.Get("/api/v2/statuses", {{"x-b3-traceid", "zz"}, {"x-b3-spanid", span}, {"x-b3-sampled", "0"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A trace ID that does not parse makes the span start its own trace: a fresh ID, not shared. It
  // is reported because the new trace ignores the sampled 0.
  spans = reporter_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_NE(kit::tracing::IdHex(spans[0].context.id), span);
  EXPECT_FALSE(spans[0].shared);
}

// The 3-byte "abc" body gives a request size of 3. The span closes with the handler's 200 before
// Recovery rewrites the reply.
TEST_F(ZipkinTest, ThrowingHandlerFinishesItsSpanBeforeRecoveryAnswers500) {
  Serving serving(engine_);
  auto client = serving.Client();
  auto res = client.Post("/boom", "abc", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  auto spans = reporter_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].tags.at("http.status_code"), "200");
  EXPECT_EQ(spans[0].tags.at("http.request.size"), "3");
  EXPECT_EQ(spans[0].tags.at("http.response.size"), "7");
  EXPECT_EQ(spans[0].tags.count("error"), 0u);
}

// The same three unrouted requests go to a fresh tracer and file per pass. Only the enabled
// reporter writes, one JSON array holding one 404 span per line.
TEST(ZipkinFileTest, EnabledTraceFileGetsOneLinePerRequestAndDisabledNone) {
  tests::testing::TempDir dir;
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    const std::string path = dir.path() + (enabled ? "/on.log" : "/off.log");
    auto writer = std::make_shared<kit::tracing::RotatingFileWriter>(kit::tracing::TraceFileConfig({path, "", 0, 0}));
    auto tracer =
        *kit::tracing::NewTracer(std::make_shared<kit::tracing::WriterReporter>(writer, enabled), "m", "127.0.0.1:1");
    Engine engine;
    engine.Use(ZipkinMiddleware(tracer));
    Serving serving(engine);
    auto client = serving.Client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get("/x"));
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), enabled ? 3u : 0u);
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line);
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j[0]["tags"]["http.status_code"], "404");
    }
  }
}

// ---------------------------------------------------------------- recovery

TEST(RecoveryTest, AnswersEmpty500WritesTheMaskedHeadAndKeepsServing) {
  // Every Recovery report across all requests is appended here, under the mutex, for the checks at
  // the end.
  std::mutex mu;
  std::string reports;
  Engine engine;
  engine.Use(Recovery([&](std::string_view r) {
    std::lock_guard lock(mu);
    reports += r;
  }));
  // The header and body set before the throw must not reach the client.
  engine.Handle("GET", "/std", "Std", [](Exchange& ex) {
    ex.res.set_header("X-Half", "done");
    ex.res.set_content("half", "text/plain");
    throw std::out_of_range("index 7");
  });
  // A thrown value that is not a std::exception is reported as "non-standard exception".
  engine.Handle("GET", "/other", "Other", [](Exchange&) { throw 7; });
  engine.Handle("GET", "/ok", "Ok", [](Exchange& ex) { ex.res.set_content("ok", "text/plain"); });
  Serving serving(engine);
  auto client = serving.Client();
  // Keep-alive makes each follow-up /ok go over the connection that just carried a 500, so these
  // requests show that serving continues after a throw.
  client.set_keep_alive(true);

  auto res =
      client.Get("/std?q=1", {{"Cookie", "session=s3cret"}, {"Authorization", "Bearer t0ken"}, {"X-Trace", "t"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->has_header("X-Half"));
  EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  ASSERT_TRUE((res = client.Get("/ok")));
  EXPECT_EQ(res->body, "ok");
  ASSERT_TRUE((res = client.Get("/other")));
  EXPECT_EQ(res->status, 500);
  ASSERT_TRUE((res = client.Get("/ok")));
  EXPECT_EQ(res->body, "ok");

  // The report holds the request head with the Cookie and Authorization values replaced by ***,
  // other headers verbatim, and each exception's text.
  std::lock_guard lock(mu);
  EXPECT_NE(reports.find("GET /std?q=1 HTTP/1.1\r\n"), std::string::npos) << reports;
  EXPECT_NE(reports.find("Cookie: ***\r\n"), std::string::npos);
  EXPECT_NE(reports.find("Authorization: ***\r\n"), std::string::npos);
  EXPECT_NE(reports.find("X-Trace: t\r\n"), std::string::npos);
  EXPECT_NE(reports.find("index 7"), std::string::npos);
  EXPECT_NE(reports.find("non-standard exception"), std::string::npos);
  EXPECT_EQ(reports.find("s3cret"), std::string::npos);
  EXPECT_EQ(reports.find("t0ken"), std::string::npos);
}

// ---------------------------------------------------------------- access log

TEST(AccessLogTest, DurationText) {
  using std::chrono::nanoseconds;
  // The units step at each thousand and trailing zeros go, so 1500000 ns is 1.5ms. 62.5 s becomes
  // 1m2.5s and 3723 s is 1h2m3s (3600 + 120 + 3). A negative value keeps its sign.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {12345, "12.345\u00b5s"},
      {1500000, "1.5ms"},
      {1234567, "1.234567ms"},
      {1000000000, "1s"},
      {2500000000, "2.5s"},
      {62500000000, "1m2.5s"},
      {3723000000000, "1h2m3s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(DurationText(nanoseconds(ns)), text) << ns;
}

// The first X-Forwarded-For entry, trimmed, wins when it is an address. Otherwise X-Real-Ip is
// used, then remote_addr. A bad first entry does not fall through to the second, as the newline
// case shows.
TEST(AccessLogTest, ClientAddressPrefersValidForwardingHeaders) {
  struct Case {
    httplib::Headers headers;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {{}, "10.1.1.1"},
      {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.2"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "evil\nline, 10.0.0.2"}}, "10.1.1.1"},
      {{{"X-Forwarded-For", "junk"}, {"X-Real-Ip", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Real-Ip", "junk"}}, "10.1.1.1"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.remote_addr = "10.1.1.1";
    req.headers = c.headers;
    EXPECT_EQ(ClientIP(req), c.ip);
  }
}

// AccessLog is installed before Recovery, and the 500 line below shows the throwing request is
// still logged.
TEST(AccessLogTest, LogsEveryRequestInTheLineFormatIncluding404And500) {
  tests::testing::TempDir dir;
  const std::string path = dir.path() + "/logs/access.log";
  kit::rotating::Config config;
  config.filename = path;
  Engine engine;
  engine.Use(AccessLog(std::make_shared<kit::rotating::RotatingFile>(config)));
  engine.Use(Recovery([](std::string_view) {}));
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2",
                [](Exchange& ex) { ex.res.set_content("{}", "application/json"); });
  engine.Handle("POST", "/api/v1/deploy/report", "DeployReport", [](Exchange&) { throw std::runtime_error("x"); });
  Serving serving(engine);
  auto client = serving.Client();
  ASSERT_TRUE(client.Get("/api/v2/statuses?a=1&b=%20", {{"X-Forwarded-For", "203.0.113.7"}}));
  ASSERT_TRUE(client.Post("/api/v1/deploy/report", "{}", "application/json"));
  ASSERT_TRUE(client.Get("/nothing"));
  // Requests the server once answered on its own, unlogged: an unknown
  // method, and a path that decodes to a line feed.
  {
    testing::RawConnection conn(serving.Port(), 20);
    conn.Send("FOO /online HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.ReadAll().starts_with("HTTP/1.1 404 "));
  }
  // A %0a in the path is logged as sent, not decoded, so the line stays whole.
  ASSERT_TRUE(client.Delete("/creator/%0aX"));

  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 5u);
  // Each line opens with the bracketed tag and a local date and time in yyyy/mm/dd - hh:mm:ss
  // form.
  const std::string when = R"(\[MERIXD\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2})";
  // The latency is right-aligned, so up to twelve spaces may lead its digits and unit.
  const std::string latency = R"( {0,12}[0-9.]+(ns|µs|ms|s))";
  const std::vector<std::string> rest = {
      R"( \| 200 \| )" + latency + R"( \|     203\.0\.113\.7 \| GET     /api/v2/statuses\?a=1&b=%20)",
      R"( \| 500 \| )" + latency + R"( \|       127\.0\.0\.1 \| POST    /api/v1/deploy/report)",
      R"( \| 404 \| )" + latency + R"( \|       127\.0\.0\.1 \| GET     /nothing)",
      R"( \| 404 \| )" + latency + R"( \|       127\.0\.0\.1 \| FOO     /online)",
      R"( \| 404 \| )" + latency + R"( \|       127\.0\.0\.1 \| DELETE  /creator/%0aX)",
  };
  // Lines match the requests in the order they were sent, with the client address padded and the
  // method left-aligned in eight columns.
  for (size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(when + rest[i]))) << lines[i];
  // The latency column is 13 characters wide (µ counts once).
  const size_t bar = lines[0].find(" | 200 | ") + 9;
  // The column is the text between the status's bar and the next " | ".
  std::string column = lines[0].substr(bar, lines[0].find(" | ", bar) - bar);
  size_t chars = 0;
  // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted, so the two-byte µ
  // counts as one character.
  for (unsigned char c : column) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 13u) << column;
}

// The request line as sent, with what would drive a terminal, break the line
// for a viewer or reorder it written as "\xNN"; a UTF-8 path stays readable.
TEST(AccessLogTest, HostileBytesOfTheRequestLineAreEscaped) {
  httplib::Request req;
  req.remote_addr = "127.0.0.1";
  // The method is four raw bytes; in the expected tail it keeps four spaces of padding, so padding
  // counts raw bytes before escaping (GET gets five).
  req.method = "G\xc2\x85T";
  req.target =
      "/creator/\xc2\x9b"
      "31m\xff\xe2\x80\xa8\xe2\x80\xae"
      "fdp.exe/\xe4\xb8\xad?\xe2\x81\xa6=%9b";
  // The line is built directly, without an engine; the tail after the last " | " is the method,
  // the target and a newline.
  const std::string line = AccessLogLine(std::chrono::system_clock::now(), 404, std::chrono::microseconds(5), req);
  const std::string tail = line.substr(line.rfind(" | ") + 3);
  // Only the three-byte sequence after fdp.exe/ stays as it is; each other byte past ASCII is
  // written as \xNN, and %9b stays as sent because it is plain ASCII.
  EXPECT_EQ(tail,
            "G\\xc2\\x85T    /creator/\\xc2\\x9b31m\\xff\\xe2\\x80\\xa8\\xe2\\x80\\xaefdp.exe/\xe4\xb8\xad?"
            "\\xe2\\x81\\xa6=%9b\n");
}

// ---------------------------------------------------------------- request ID

TEST(RequestIDTest, EachRequestLogsItsOwnIdentifier) {
  tests::testing::TempDir dir;
  slog::corelog::LogConfig config;
  config.level = "info";
  config.logfile.filename = dir.path() + "/app.log";
  auto logger = slog::corelog::SetupLogging(config);
  ASSERT_TRUE(logger.has_value());

  Engine engine;
  // The request-context middleware, given the logger and the ID generator, is adapted to the
  // engine's chain. It puts an ID and a logger into each exchange's context.
  engine.Use(ContextMiddleware(slog::context::reqctx::Middleware(*logger, slog::context::reqctx::RequestID)));
  engine.Handle("GET", "/work", "Work", [](Exchange& ex) {
    const std::string* id = slog::context::reqctx::RequestIdFrom(ex.ctx);
    ASSERT_NE(id, nullptr);
    slog::context::MustGetLogger(ex.ctx)->Info("working");
    ex.res.set_content(*id, "text/plain");
  });
  Serving serving(engine);

  // The first request goes alone: cpp-httplib's client builds a static
  // regex on its first reply, and ThreadSanitizer cannot see the library's
  // own guard of it (the library is not instrumented).
  std::vector<std::string> ids(9);
  if (auto res = serving.Client().Get("/work")) ids[0] = res->body;
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ids.size(); ++i) {
    // i is captured by value and each thread writes only its own slot, so ids needs no lock.
    threads.emplace_back([&, i] {
      auto client = serving.Client();
      auto res = client.Get("/work");
      if (res) ids[i] = res->body;
    });
  }
  for (auto& t : threads) t.join();

  // Nine distinct IDs are required; two failed requests would both leave an empty string and
  // shrink the set.
  const std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  std::set<std::string> logged;
  // Each log line ends in a tab and a JSON object; at() throws if a line has no requestId.
  for (const std::string& line : Lines(config.logfile.filename)) {
    auto tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos);
    auto fields = nlohmann::json::parse(line.substr(tab + 1));
    logged.insert(fields.at("requestId").get<std::string>());
  }
  // Every logged ID belongs to a request and every request's ID was logged.
  EXPECT_EQ(logged, unique);
  // Each ID is exactly 22 characters from letters, digits, '_' and '-'.
  for (const std::string& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("^[A-Za-z0-9_-]{22}$"))) << id;
}

}  // namespace
}  // namespace kit::http
