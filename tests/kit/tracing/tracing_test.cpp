/*
 * Tests tracing in the order data flows. ParseB3 turns B3 header values into a SpanContext, and a
 * Tracer's StartSpan joins or starts a trace from it. Finish hands a sampled span to a reporter
 * once, SpanJSON encodes spans as Zipkin v2 JSON, and WriterReporter writes each span as a
 * one-element JSON array per line through a RotatingFileWriter. RecordingReporter keeps finished
 * spans in memory so tracer tests can inspect them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/tracing/b3.h"
#include "kit/tracing/tracer.h"
#include "kit/tracing/writer_reporter.h"
#include "tests/testing/recording_reporter.h"
#include "tests/testing/temp_dir.h"

namespace kit::tracing {
namespace {

// Lower-case hex ids used as header values: a 16-digit trace id, a 32-digit one, a span id and a
// non-zero parent id.
constexpr const char* kTrace = "463ac35c9f6413ad";
constexpr const char* kTrace128 = "463ac35c9f6413ad48485a3953bb6124";
constexpr const char* kSpan = "a2fb4a1d1a96d312";
constexpr const char* kParent = "0020000000000001";

// One header set and what parsing it should yield; the header fields run trace id, span id, parent
// span id, sampled, flags.
struct B3Case {
  std::string name;
  B3Headers headers;
  bool joined;                  // a trace to join
  std::optional<bool> sampled;  // decision carried
  bool debug = false;
};

TEST(B3Test, ValidityRules) {
  using O = std::optional<std::string>;
  const O none;
  // Trace ids are 16 or 32 hex digits of either case and not all zero, span ids 16 non-zero
  // digits, and a parent must be valid too. Sampled takes only 0, 1, true or false; flags takes
  // only 0 or 1, and 1 forces sampled and debug even over a sampled of 0. A decision alone is kept
  // without ids, but any invalid field drops the whole set, decision included, as in the non-hex
  // case carrying sampled 0.
  const std::vector<B3Case> cases = {
      {"no headers", {}, false, std::nullopt},
      {"trace and span", {kTrace, kSpan, none, none, none}, true, std::nullopt},
      {"upper-case hex", {"463AC35C9F6413AD", "A2FB4A1D1A96D312", none, none, none}, true, std::nullopt},
      {"128-bit trace", {kTrace128, kSpan, none, none, none}, true, std::nullopt},
      {"with parent", {kTrace, kSpan, kParent, "1", none}, true, true},
      {"sampled 0", {kTrace, kSpan, none, "0", none}, true, false},
      {"sampled false", {kTrace, kSpan, none, "false", none}, true, false},
      {"sampled true", {kTrace, kSpan, none, "true", none}, true, true},
      {"debug flag", {kTrace, kSpan, none, "0", "1"}, true, true, true},
      {"flags 0", {kTrace, kSpan, none, none, "0"}, true, std::nullopt},
      {"decision alone", {none, none, none, "0", none}, false, false},
      {"debug alone", {none, none, none, none, "1"}, false, true, true},
      {"empty values count as absent", {"", "", "", "", ""}, false, std::nullopt},
      // Invalid sets: a new trace, no decision.
      {"trace without span", {kTrace, none, none, "0", none}, false, std::nullopt},
      {"span without trace", {none, kSpan, none, "0", none}, false, std::nullopt},
      {"parent alone", {none, none, kParent, none, none}, false, std::nullopt},
      {"short trace", {"463ac35c9f6413a", kSpan, none, none, none}, false, std::nullopt},
      {"24-digit trace", {"463ac35c9f6413ad463ac35c", kSpan, none, none, none}, false, std::nullopt},
      {"zero trace", {"0000000000000000", kSpan, none, none, none}, false, std::nullopt},
      {"zero 128-bit trace", {std::string(32, '0'), kSpan, none, none, none}, false, std::nullopt},
      {"non-hex trace", {"463ac35c9f6413ag", kSpan, none, "0", none}, false, std::nullopt},
      {"signed trace", {"-63ac35c9f6413ad", kSpan, none, none, none}, false, std::nullopt},
      {"short span", {kTrace, "a2fb4a1d1a96d31", none, none, none}, false, std::nullopt},
      {"zero span", {kTrace, "0000000000000000", none, none, none}, false, std::nullopt},
      {"bad parent", {kTrace, kSpan, "xyz", none, none}, false, std::nullopt},
      {"zero parent", {kTrace, kSpan, "0000000000000000", none, none}, false, std::nullopt},
      {"sampled yes", {kTrace, kSpan, none, "yes", none}, false, std::nullopt},
      {"sampled True", {kTrace, kSpan, none, "True", none}, false, std::nullopt},
      {"flags 2", {kTrace, kSpan, none, none, "2"}, false, std::nullopt},
  };
  for (const B3Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanContext ctx = ParseB3(c.headers);
    // Joining shows as a non-zero span id; an unjoined context keeps id 0.
    EXPECT_EQ(ctx.id != 0, c.joined);
    EXPECT_EQ(ctx.sampled, c.sampled);
    EXPECT_EQ(ctx.debug, c.debug);
    if (c.joined) {
      // The expected id is the header lower-cased, so upper-case input comes back lower-case and a
      // 32-digit trace keeps all 32 digits.
      EXPECT_EQ(TraceIdHex(ctx), [&] {
        std::string t = *c.headers.trace_id;
        for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return t;
      }());
      EXPECT_EQ(IdHex(ctx.id), std::string(kSpan));
      EXPECT_EQ(ctx.parent_id.has_value(), c.headers.parent_span_id.has_value());
    }
  }
}

using tests::testing::RecordingReporter;

TEST(TracerTest, NewTraceDrawsIdsAndJoinedTraceSharesTheCallerSpan) {
  auto reporter = std::make_shared<RecordingReporter>();
  auto tracer = NewTracer(reporter, "merixd", "127.0.0.1:8080");
  ASSERT_TRUE(tracer.has_value());

  auto fresh = (*tracer)->StartSpan("GetStatusesV2", "SERVER", {}, std::nullopt);
  EXPECT_NE(fresh->Context().trace_id, 0u);
  EXPECT_NE(fresh->Context().id, 0u);
  // A fresh trace has no parent and is not shared: the tracer draws both ids itself.
  EXPECT_FALSE(fresh->Context().parent_id);
  EXPECT_FALSE(fresh->Model().shared);
  fresh->Finish();
  fresh->Finish();  // once only

  SpanContext incoming = ParseB3({kTrace, kSpan, kParent, std::nullopt, std::nullopt});
  auto joined = (*tracer)->StartSpan("x", "SERVER", incoming, std::nullopt);
  EXPECT_EQ(TraceIdHex(joined->Context()), kTrace);
  // The joined server span takes the caller's span id as its own, keeps the caller's parent, and
  // is marked shared.
  EXPECT_EQ(IdHex(joined->Context().id), kSpan);
  EXPECT_EQ(IdHex(*joined->Context().parent_id), kParent);
  EXPECT_TRUE(joined->Model().shared);
  joined->Finish();

  auto unsampled =
      (*tracer)->StartSpan("x", "SERVER", ParseB3({kTrace, kSpan, std::nullopt, "0", std::nullopt}), std::nullopt);
  // The caller chose sampled 0, so this span is never reported; only the fresh and joined spans
  // reach the reporter.
  unsampled->Finish();

  const auto spans = reporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // The local endpoint comes from the service name and host:port given to NewTracer.
  EXPECT_EQ(spans[0].local_endpoint->service_name, "merixd");
  EXPECT_EQ(spans[0].local_endpoint->ipv4, "127.0.0.1");
  EXPECT_EQ(spans[0].local_endpoint->port, 8080);

  std::set<uint64_t> ids;
  // A thousand fresh spans, never finished, all get distinct ids; Spans() was read above, so they
  // do not affect it.
  for (int i = 0; i < 1000; ++i) ids.insert((*tracer)->StartSpan("x", "SERVER", {}, std::nullopt)->Context().id);
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(TracerTest, ConstructionFailuresCarryTheirMessages) {
  auto reporter = std::make_shared<RecordingReporter>();
  struct Case {
    std::string host_port;
    std::string error;  // prefix; "" means success
  };
  // Host and port must both be present, split by one colon, with a numeric port no larger than
  // 65535, so neither a service name nor 70000 passes. An IPv6 host needs brackets, and host names
  // are looked up.
  const std::vector<Case> cases = {
      {":8080", "unable to create local endpoint: address :8080: no host to resolve"},
      {"127.0.0.1", "unable to create local endpoint: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "unable to create local endpoint: address 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:70000", "unable to create local endpoint: address 127.0.0.1:70000: invalid port \"70000\""},
      {"::1:80", "unable to create local endpoint: address ::1:80: too many colons in address"},
      {"no-such-host.invalid:80", "unable to create local endpoint: lookup no-such-host.invalid: "},
      {"[::1]:80", ""},
      {"localhost:80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_port);
    auto tracer = NewTracer(reporter, "svc", c.host_port);
    if (c.error.empty()) {
      EXPECT_TRUE(tracer.has_value());
    } else {
      ASSERT_FALSE(tracer.has_value());
      // Only a prefix is compared, because the text after a lookup failure comes from the
      // resolver.
      EXPECT_EQ(tracer.error().Text().substr(0, c.error.size()), c.error);
    }
  }
  auto no_reporter = NewTracer(nullptr, "svc", "127.0.0.1:1");
  ASSERT_FALSE(no_reporter.has_value());
  // A null reporter is rejected with its own message even though the address is valid.
  EXPECT_EQ(no_reporter.error().Text(), "unable to create tracer: no span reporter");
}

TEST(TracerTest, MustNewTracerEndsTheProcessWithADatedLine) {
  // Runs in a death-test child process, which must exit with code 1 after printing a line that
  // starts with a date and time.
  EXPECT_EXIT(MustNewTracer(std::make_shared<RecordingReporter>(), "svc", ":1"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unable to create local endpoint: ");
}

TEST(SpanTest, EncodesAZipkinV2Span) {
  SpanModel span;
  // The parent is set, so parentId appears; ids print as the lower-case hex they were parsed from.
  span.context = ParseB3({kTrace, kSpan, kParent, std::nullopt, std::nullopt});
  span.name = "GetStatusesV2";
  span.kind = "SERVER";
  span.timestamp_us = 1765700000000000;
  span.duration_us = 1234;
  span.local_endpoint = Endpoint{"merixd", "10.0.0.1", "", 8080};
  // Empty endpoint fields are omitted: this endpoint encodes only ipv6 and port.
  span.remote_endpoint = Endpoint{"", "", "::1", 50000};
  span.shared = true;
  // The 0xFF byte is not valid UTF-8 and comes out as U+FFFD (bytes EF BF BD); tags are emitted
  // sorted by key.
  span.tags = {{"http.status_code", "200"}, {"error", "bad \xff byte"}};
  EXPECT_EQ(SpanJSON(span),
            "{\"traceId\":\"463ac35c9f6413ad\",\"id\":\"a2fb4a1d1a96d312\",\"parentId\":\"0020000000000001\","
            "\"name\":\"GetStatusesV2\",\"kind\":\"SERVER\",\"timestamp\":1765700000000000,\"duration\":1234,"
            "\"localEndpoint\":{\"serviceName\":\"merixd\",\"ipv4\":\"10.0.0.1\",\"port\":8080},"
            "\"remoteEndpoint\":{\"ipv6\":\"::1\",\"port\":50000},\"shared\":true,"
            "\"tags\":{\"error\":\"bad \xEF\xBF\xBD byte\",\"http.status_code\":\"200\"}}");
  span.shared = false;
  span.context.parent_id.reset();
  // A zero duration is encoded as 1, while shared false, no parent, no remote endpoint and no tags
  // drop those keys entirely.
  span.duration_us = 0;
  span.remote_endpoint.reset();
  span.tags.clear();
  EXPECT_EQ(SpanJSON(span),
            "{\"traceId\":\"463ac35c9f6413ad\",\"id\":\"a2fb4a1d1a96d312\",\"name\":\"GetStatusesV2\","
            "\"kind\":\"SERVER\",\"timestamp\":1765700000000000,\"duration\":1,"
            "\"localEndpoint\":{\"serviceName\":\"merixd\",\"ipv4\":\"10.0.0.1\",\"port\":8080}}");
}

// Tag values come from the request (its path, its headers): the trace file
// escapes what the other logs escape, and its lines stay JSON.
TEST(SpanTest, HostileTagTextIsEscapedAndStaysJson) {
  SpanModel span;
  span.context = ParseB3({kTrace, kSpan, std::nullopt, std::nullopt, std::nullopt});
  span.name = "GetStatusesV2";
  const std::string path =
      "/x\xc2\x9b[2J\xe2\x80\xae"
      "txt.exe\xe2\x80\xa9/中";
  span.tags = {{"http.path", path}};
  const std::string json = SpanJSON(span);
  EXPECT_NE(json.find(R"("tags":{"http.path":"/x\u009b[2J\u202etxt.exe\u2029/中"})"), std::string::npos) << json;
  // Parsing the line back must give the original bytes, so the escaping loses nothing.
  EXPECT_EQ(nlohmann::json::parse(json)["tags"]["http.path"], path);
}

std::vector<std::string> Lines(const std::string& path) {
  // A missing file fails to open and yields no lines, which the disabled case relies on.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WriterReporterTest, TraceFileSettingsAreFixedBesideTheConfiguredOnes) {
  ReportLogConfig c{"/var/log/trace.log", "debug", 7, 3};
  // Only the file name, size and backup count carry over; an age of 30, compression and UTC names
  // are fixed.
  auto rc = TraceFileConfig(c);
  EXPECT_EQ(rc.filename, "/var/log/trace.log");
  EXPECT_EQ(rc.maxsize, 7);
  EXPECT_EQ(rc.maxbackups, 3);
  EXPECT_EQ(rc.maxage, 30);
  EXPECT_TRUE(rc.compress);
  EXPECT_FALSE(rc.localtime);
}

TEST(WriterReporterTest, DisabledWritesNothingAndEnabledWritesOneArrayPerLine) {
  tests::testing::TempDir dir;
  const std::string path = dir.path() + "/trace/trace.log";
  auto tracer_with = [&](bool enabled) {
    // maxsize 0 takes the default limit, and both reporters share one path, so the enabled one's
    // lines are the only ones in it.
    auto writer = std::make_shared<RotatingFileWriter>(TraceFileConfig({path, "", 0, 0}));
    return std::make_pair(std::make_shared<WriterReporter>(writer, enabled), writer);
  };
  SpanModel span;
  span.context.trace_id = 1;
  span.context.id = 2;
  span.name = "n";

  auto [off, off_writer] = tracer_with(false);
  off->Send(span);
  // Close succeeds with nothing written, and the file is then absent or empty.
  EXPECT_TRUE(off->Close().has_value());
  EXPECT_TRUE(Lines(path).empty());

  auto [on, on_writer] = tracer_with(true);
  on->Send(span);
  on->Send(span);
  EXPECT_TRUE(on->Close().has_value());
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // Each Send is its own line: a JSON array holding that one span.
  EXPECT_EQ(lines[0], "[" + SpanJSON(span) + "]");
}

TEST(WriterReporterTest, ConcurrentSpansGiveOnlyWholeParseableLines) {
  tests::testing::TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  // Default size limit, so 800 spans of a few hundred bytes stay in one file and Lines sees them
  // all.
  auto writer = std::make_shared<RotatingFileWriter>(TraceFileConfig({path, "", 0, 0}));
  auto reporter = std::make_shared<WriterReporter>(writer, true);
  auto tracer = NewTracer(reporter, "merixd", "127.0.0.1:8080");
  ASSERT_TRUE(tracer.has_value());
  constexpr int kThreads = 8, kSpans = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSpans; ++i) {
        auto span = (*tracer)->StartSpan("thread-" + std::to_string(t), "SERVER", {}, std::nullopt);
        span->Tag("payload", std::string(200 + i, char('a' + t)));
        span->Finish();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines(path);
  // Nothing is closed before reading, so every Finish has reached the file by the time the threads
  // are joined.
  ASSERT_EQ(lines.size(), size_t(kThreads * kSpans));
  for (const std::string& line : lines) {
    // With exceptions off, a bad line parses to a discarded value, and the assertion below prints
    // that line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_TRUE(j.is_array());
    // Each line carries exactly one span; spans from different threads are never batched into one
    // line or split across lines.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["kind"], "SERVER");
  }
}

}  // namespace
}  // namespace kit::tracing
