/*
 * Tests that drive an Engine through a live server: each test registers routes with Handle or
 * HandleStreaming and middlewares with Use, then builds Serving and talks to it through an httplib
 * client or a RawConnection that writes bytes by hand. They cover several things: routing by
 * method and path with named parameters, the order in which middlewares wrap a request, and how
 * plain and streaming routes get their bodies. They also check that a connection stays usable
 * after a body is left unread, refused or abandoned by a throw, and that exceptions become bare
 * 500s. The last ones check that requests blocked in handlers do not stop others, and that Listen
 * reports a busy port.
 */
#include "kit/http/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/http/serving.h"

namespace kit::http {
namespace {

using testing::RawConnection;
using testing::Serving;

// Answers "<handler name> k=v k=v" so a test sees which route ran and what
// parameters it got.
void Echo(Exchange& ex) {
  // The body is the handler name, then " k=v" for each parameter as ex.params yields it. For
  // example, GET /creator/c1/downloader/d-2 gives "GetDownloadProgress creatorID=c1
  // downloaderID=d-2", the order the routing test expects.
  std::string body = ex.handler_name;
  for (const auto& [k, v] : ex.params) body += " " + k + "=" + v;
  ex.res.set_content(body, "text/plain");
}

void AddSampleRoutes(Engine& engine) {
  engine.Handle("POST", "/creator/:creatorID", "SubmitInstallInfo", Echo);
  engine.Handle("DELETE", "/creator/:creatorID", "TerminationCreator", Echo);
  engine.Handle("GET", "/gather", "GatherPackagesInfo", Echo);
  engine.Handle("GET", "/creator/:creatorID/downloader/:downloaderID", "GetDownloadProgress", Echo);
  engine.Handle("PUT", "/stage/:stage", "EnterStage", Echo);
  engine.Handle("POST", "/creator", "CreateCreator", Echo);
  engine.Handle("GET", "/creator/:creatorID/checklist", "CheckEnv", Echo);
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2", Echo);
  engine.Handle("GET", "/offline/extract-pkg/:creatorID", "ExtractOfflinePkg", Echo);
}

// Maps a method name to the matching client call with a small fixed body: POST sends "{}" as JSON,
// PUT sends an empty body and PATCH sends "x". Any other name, OPTIONS included, falls through to
// Options.
httplib::Result Send(httplib::Client& client, const std::string& method, const std::string& path) {
  if (method == "GET") return client.Get(path);
  if (method == "POST") return client.Post(path, "{}", "application/json");
  if (method == "PUT") return client.Put(path, "", "text/plain");
  if (method == "DELETE") return client.Delete(path);
  if (method == "PATCH") return client.Patch(path, "x", "text/plain");
  return client.Options(path);
}

TEST(EngineTest, RoutesByMethodAndPathWithNamedParameters) {
  Engine engine;
  AddSampleRoutes(engine);
  Serving serving(engine);
  auto client = serving.Client();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Every 404 case below expects this exact body, so unrouted requests and wrong methods are
  // answered alike.
  const std::string nf(kNotFoundBody);
  // The percent-encoded segment reaches the handler decoded into its three raw bytes. The query
  // string after /api/v2/statuses does not take part in matching. A trailing slash or an empty
  // segment is a different path and gets 404.
  const std::vector<Case> cases = {
      {"POST", "/creator/c1", 200, "SubmitInstallInfo creatorID=c1"},
      {"DELETE", "/creator/c1", 200, "TerminationCreator creatorID=c1"},
      {"GET", "/gather", 200, "GatherPackagesInfo"},
      {"GET", "/creator/c1/downloader/d-2", 200, "GetDownloadProgress creatorID=c1 downloaderID=d-2"},
      {"PUT", "/stage/deploy", 200, "EnterStage stage=deploy"},
      {"POST", "/creator", 200, "CreateCreator"},
      {"GET", "/creator/abc/checklist", 200, "CheckEnv creatorID=abc"},
      {"GET", "/api/v2/statuses?x=1", 200, "GetStatusesV2"},
      {"GET", "/offline/extract-pkg/%E4%B8%AD", 200, "ExtractOfflinePkg creatorID=\xE4\xB8\xAD"},
      // Wrong method for a known path.
      {"GET", "/creator/c1", 404, nf},
      {"PATCH", "/creator/c1", 404, nf},
      {"OPTIONS", "/gather", 404, nf},
      {"POST", "/gather", 404, nf},
      // Unknown paths, empty segments, extra or missing segments.
      {"GET", "/", 404, nf},
      {"GET", "/nothing", 404, nf},
      {"GET", "/creator//checklist", 404, nf},
      {"GET", "/creator/c1/checklist/", 404, nf},
      {"GET", "/gather/", 404, nf},
      {"GET", "/creator/c1/downloader", 404, nf},
      {"PUT", "/stage/", 404, nf},
      {"GET", "/api/v2/statuses/x", 404, nf},
  };
  // SCOPED_TRACE tags any failure with the method and path. ASSERT_TRUE stops the loop before an
  // empty result, from a failed connection, is dereferenced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = Send(client, c.method, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // A 404 also carries a text/plain Content-Type; other statuses are checked by body only.
    if (c.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    }
  }
}

// Both routes match /a/b. The body "b" shows the parameter route, added first, ran; Echo under
// "second" would answer "second".
TEST(EngineTest, FirstAddedRouteWinsAndParamIsReadByName) {
  Engine engine;
  engine.Handle("GET", "/a/:x", "first",
                [](Exchange& ex) { ex.res.set_content(ex.Param(":x") + ex.Param("y"), "text/plain"); });
  engine.Handle("GET", "/a/b", "second", Echo);
  Serving serving(engine);
  auto client = serving.Client();
  auto res = client.Get("/a/b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "b");
}

TEST(EngineTest, MiddlewaresRunInOrderAroundRoutedAndUnroutedRequests) {
  Engine engine;
  std::mutex mu;
  std::vector<std::string> seen;
  // The lock is needed because the middlewares and handler run on the server's threads while the
  // test thread reads `seen` after each reply.
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  };
  engine.Use([&](Exchange& ex, const Next& next) {
    record("outer>" + ex.handler_name);
    // WithValue returns a new context, so it must be assigned back to ex.ctx for the inner
    // middleware's ValueAs to find "who".
    ex.ctx = ex.ctx.WithValue("who", std::string("outer"));
    next(ex);
    record("outer<" + std::to_string(ex.res.status));
  });
  engine.Use([&](Exchange& ex, const Next& next) {
    const std::string* who = ex.ctx.ValueAs<std::string>("who");
    record("inner>" + (who ? *who : std::string("?")));
    next(ex);
    record("inner<" + std::to_string(ex.res.status));
  });
  engine.Handle("GET", "/ok", "Ok", [&](Exchange& ex) {
    record("handler");
    ex.res.status = 201;
  });
  Serving serving(engine);
  auto client = serving.Client();

  ASSERT_TRUE(client.Get("/ok"));
  // The first Use is outermost: it records on the way in, the inner one sees its value, and both
  // record the handler's 201 on the way out.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer>Ok", "inner>outer", "handler", "inner<201", "outer<201"}));

  seen.clear();
  auto res = client.Get("/missing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // An unrouted request still passes through the whole chain with an empty handler name, and the
  // 404 is already set when next returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "inner>outer", "inner<404", "outer<404"}));
}

// A plain route gets no content reader; the whole body is in req.body. Keep-alive sends every
// request over one connection, so a body read wrongly would corrupt the next request.
TEST(EngineTest, PlainRouteGetsTheWholeBodyAndConnectionIsReused) {
  Engine engine;
  engine.Handle("POST", "/echo", "Echo", [](Exchange& ex) {
    EXPECT_EQ(ex.content_reader, nullptr);
    ex.res.set_content(ex.req.body, "text/plain");
  });
  Serving serving(engine);
  auto client = serving.Client();
  client.set_keep_alive(true);
  // 3 << 20 is 3,145,728 bytes. The loop also covers a small JSON body and an empty one.
  const std::string big(3 << 20, 'z');
  for (const std::string& body : {std::string("{\"a\":1}"), big, std::string()}) {
    auto res = client.Post("/echo", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, body);
  }
  // An unrouted body is read and dropped; the next request still parses.
  auto res = client.Post("/nowhere", big, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = client.Post("/echo", "after", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "after");
}

// A two-part form: a plain field "other", then a file part named `name`. The upload handler counts
// bytes only while the current part is "pkg", so "other" must not add to the total.
httplib::MultipartFormDataItems Upload(const std::string& name, const std::string& content) {
  return {{"other", "x", "", ""}, {name, content, "p.tar.gz", "application/octet-stream"}};
}

TEST(EngineTest, StreamingRouteReadsMultipartThroughTheContentReader) {
  Engine engine;
  engine.HandleStreaming("POST", "/upload", "Upload", [](Exchange& ex) {
    ASSERT_NE(ex.content_reader, nullptr);
    EXPECT_TRUE(ex.req.body.empty());
    std::string name;
    size_t pkg_bytes = 0;
    // With two callbacks the reader parses multipart. The first gets each part's header and sets
    // `name`; the second gets that part's data in pieces. For a 5 << 20 part, the pieces sum to
    // 5,242,880.
    bool ok = (*ex.content_reader)(
        [&](const httplib::MultipartFormData& file) {
          name = file.name;
          return true;
        },
        [&](const char*, size_t n) {
          if (name == "pkg") pkg_bytes += n;
          return true;
        });
    ex.res.set_content(std::string(ok ? "ok " : "fail ") + std::to_string(pkg_bytes), "text/plain");
  });
  Serving serving(engine);
  auto client = serving.Client();
  client.set_keep_alive(true);

  auto res = client.Post("/upload", Upload("pkg", std::string(5 << 20, 'p')));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok " + std::to_string(5 << 20));

  // A non-multipart body asked for as multipart: refused, drained, connection fine.
  res = client.Post("/upload", std::string(1 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fail 0");
  res = client.Post("/upload", Upload("pkg", "abc"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok 3");
}

// /ignore never calls its reader, and /refuse's receiver returns false on its first piece. After
// each, /ping on the same connection shows the rest of the 4 MiB body did not stay on it.
TEST(EngineTest, StreamingBodyLeftUnreadOrRefusedDoesNotBreakTheConnection) {
  Engine engine;
  engine.HandleStreaming("POST", "/ignore", "Ignore",
                         [](Exchange& ex) { ex.res.set_content("ignored", "text/plain"); });
  engine.HandleStreaming("POST", "/refuse", "Refuse", [](Exchange& ex) {
    size_t got = 0;
    bool ok = (*ex.content_reader)([&](const char*, size_t n) {
      got += n;
      return false;  // e.g. the disk is full
    });
    ex.res.status = 507;
    ex.res.set_content(ok ? "read" : "refused", "text/plain");
  });
  engine.Handle("GET", "/ping", "Ping", [](Exchange& ex) { ex.res.set_content("pong", "text/plain"); });
  Serving serving(engine);
  auto client = serving.Client();
  client.set_keep_alive(true);

  const std::string body(4 << 20, 'b');
  auto res = client.Post("/ignore", body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ignored");
  ASSERT_TRUE((res = client.Get("/ping")));
  EXPECT_EQ(res->body, "pong");

  res = client.Post("/refuse", body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 507);
  EXPECT_EQ(res->body, "refused");
  ASSERT_TRUE((res = client.Get("/ping")));
  EXPECT_EQ(res->body, "pong");

  // Without a body the streaming handler still gets a reader, which reads nothing.
  res = client.Post("/ignore", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ignored");
}

// A plain route gets the multipart body as raw bytes, part headers included. A single-callback
// reader on a streaming route gets the same raw bytes, starting with the boundary's "--".
TEST(EngineTest, MultipartBodiesReachPlainReadersAsTheyCame) {
  Engine engine;
  engine.Handle("POST", "/echo", "Echo", [](Exchange& ex) { ex.res.set_content(ex.req.body, "text/plain"); });
  engine.HandleStreaming("POST", "/raw", "Raw", [](Exchange& ex) {
    std::string body;
    bool ok = (*ex.content_reader)([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    // The body can be read once; a second read gives false at once.
    bool again = (*ex.content_reader)([](const char*, size_t) { return true; });
    // The Content-Type is back in place for whoever reads the request afterwards.
    const bool typed = ex.req.get_header_value("Content-Type").starts_with("multipart/form-data; boundary=");
    ex.res.set_content(
        std::string(ok ? "ok" : "fail") + (again ? " again" : "") + (typed ? "" : " untyped") + " " + body,
        "text/plain");
  });
  Serving serving(engine);
  auto client = serving.Client();
  client.set_keep_alive(true);
  const httplib::MultipartFormDataItems form = {{"pkg", "PKG", "p.tgz", "application/gzip"}};

  auto res = client.Post("/echo", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Content-Disposition: form-data; name=\"pkg\"; filename=\"p.tgz\""), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("\r\n\r\nPKG\r\n--"), std::string::npos) << res->body;

  res = client.Post("/raw", form);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("ok --")) << res->body;
  EXPECT_NE(res->body.find("\r\n\r\nPKG\r\n--"), std::string::npos) << res->body;
}

// The search restarts one byte after each match, so overlapping matches count. For example, "aaa"
// in "aaaa" is found at 0 and 1, giving 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(EngineTest, AThrowingStreamingHandlerLeavesNoBodyBytesOnTheConnection) {
  // The body is a pile of complete requests: whatever part of it stayed on the
  // connection would be served as requests of their own. After the 500 the
  // connection goes on with the request that really follows.
  std::string body;
  while (body.size() < (256 << 10)) body += "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // All four combinations: with and without a catching middleware, and with the throw before any
  // read or inside the receiver.
  for (bool recovery : {true, false}) {
    for (bool in_receiver : {true, false}) {
      SCOPED_TRACE(std::string(recovery ? "recovery" : "no recovery") + (in_receiver ? ", in receiver" : ", before"));
      Engine engine;
      if (recovery) {
        engine.Use([](Exchange& ex, const Next& next) {
          try {
            next(ex);
          } catch (...) {
            // The response is reset before setting 500 so nothing the handler set survives into
            // the reply.
            ex.res = httplib::Response();
            ex.res.status = 500;
          }
        });
      }
      std::atomic<int> served{0};
      engine.HandleStreaming("POST", "/throw", "Throw", [&](Exchange& ex) {
        if (!in_receiver) throw std::runtime_error("before reading");
        (*ex.content_reader)([](const char*, size_t) -> bool { throw std::runtime_error("disk gone"); });
        ADD_FAILURE() << "the read did not throw on";
      });
      engine.Handle("GET", "/next", "Next", [&](Exchange& ex) {
        ++served;
        ex.res.set_content("next", "text/plain");
      });
      Serving serving(engine);
      RawConnection conn(serving.Port());
      conn.Send("POST /throw HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
      // Reading the 500's head before sending /next keeps that request apart from the thrown-away
      // body. Connection: close makes ReadAll end when the server closes.
      conn.ReadUntil("\r\n\r\n");
      conn.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const std::string reply = conn.ReadAll();
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply.substr(0, 200);
      // Exactly two status lines, the 500 and /next's. Together with served == 1, this shows none
      // of the GETs packed into the body were run.
      EXPECT_EQ(Count(reply, "HTTP/1.1 "), 2u) << reply.substr(0, 400);
      EXPECT_TRUE(reply.ends_with("\r\n\r\nnext")) << reply.substr(0, 400);
      EXPECT_EQ(served.load(), 1);
    }
  }
}

// Requests written by hand on one connection, as `curl -X PUT <url>` sends
// them: without Content-Length (and not chunked) a request has no body, so
// each is answered at once and the next one on the connection is read.
TEST(EngineTest, RequestsWithoutALengthHaveNoBody) {
  Engine engine;
  // The brackets make an empty body visible: a PUT with no length answers "EnterStage[]".
  auto echo_body = [](Exchange& ex) { ex.res.set_content(ex.handler_name + "[" + ex.req.body + "]", "text/plain"); };
  engine.Handle("PUT", "/stage/:stage", "EnterStage", echo_body);
  engine.Handle("DELETE", "/creator/:creatorID", "TerminationCreator", echo_body);
  engine.HandleStreaming("POST", "/upload", "Upload", [](Exchange& ex) {
    std::string got;
    bool ok = (*ex.content_reader)([&](const char* data, size_t n) {
      got.append(data, n);
      return true;
    });
    ex.res.set_content(std::string("Upload[") + got + "]" + (ok ? "" : " failed"), "text/plain");
  });
  engine.Handle("POST", "/creator", "CreateCreator", echo_body);
  Serving serving(engine);
  RawConnection conn(serving.Port());
  // The last exchange has Content-Length 2 and is answered with its body, so the body-less
  // requests before it left nothing unread. The streaming /upload with no length gets a reader
  // that succeeds with no data.
  const std::pair<std::string, std::string> exchanges[] = {
      {"PUT /stage/env_check HTTP/1.1\r\nHost: a\r\n\r\n", "EnterStage[]"},
      {"DELETE /creator/s1 HTTP/1.1\r\nHost: a\r\n\r\n", "TerminationCreator[]"},
      {"POST /upload HTTP/1.1\r\nHost: a\r\n\r\n", "Upload[]"},
      {"POST /creator HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", "CreateCreator[{}]"},
  };
  for (const auto& [request, reply] : exchanges) {
    conn.Send(request);
    // ReadUntil waits for this reply before the next request is sent, so replies cannot be
    // confused.
    EXPECT_NE(conn.ReadUntil(reply).find(reply), std::string::npos) << request;
  }
}

// The handler sets a header and then throws. The missing X-Partial shows the built response is
// discarded. The empty body and the missing EXCEPTION_WHAT header show the message does not reach
// the client. `throw 42` covers a non-standard exception.
TEST(EngineTest, ExceptionOutsideRecoveryGives500WithoutLeakingItsText) {
  Engine engine;
  engine.Handle("GET", "/std", "Std", [](Exchange& ex) {
    ex.res.set_header("X-Partial", "1");
    throw std::runtime_error("secret detail");
  });
  engine.Handle("GET", "/other", "Other", [](Exchange&) { throw 42; });
  Serving serving(engine);
  auto client = serving.Client();
  for (const char* path : {"/std", "/other"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    EXPECT_FALSE(res->has_header("X-Partial"));
  }
}

TEST(EngineTest, RequestsBlockedInHandlersNeverStarveAnotherRequest) {
  constexpr int kBlocked = 32;
  Engine engine;
  testing::Gate gate;
  gate.Route(engine, "/wait");
  engine.Handle("POST", "/api/v1/deploy_version", "DeployVersion",
                [&](Exchange& ex) { ex.res.set_content("reported", "text/plain"); });
  Serving serving(engine);

  std::vector<std::thread> clients;
  std::atomic<int> released{0};
  // Each client thread opens its own connection and blocks inside the gate's /wait handler until
  // Release.
  for (int i = 0; i < kBlocked; ++i) {
    clients.emplace_back([&] {
      auto client = serving.Client();
      auto res = client.Get("/wait");
      if (res && res->body == "released") ++released;
    });
  }
  // The test goes on only once WaitFor reports all 32 requests held, so the POST below really
  // competes with 32 busy connections.
  ASSERT_TRUE(gate.WaitFor(kBlocked));
  // Every blocked request holds its connection; a host's report still gets through.
  auto client = serving.Client();
  auto res = client.Post("/api/v1/deploy_version", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "reported");

  gate.Release();
  for (auto& t : clients) t.join();
  // Every blocked request got "released" after Release; none was dropped while the others waited.
  EXPECT_EQ(released.load(), kBlocked);
}

TEST(EngineTest, ListenOnABusyPortFailsWithTheReason) {
  Engine first;
  Serving serving(first);
  Engine second;
  // The port is held by `first`'s server, so the second Listen fails. Its error text has the form
  // "listen tcp host:port: reason", with the system's message for the bind failure.
  auto result = second.Listen("127.0.0.1", serving.Port());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(serving.Port()) + ": Address already in use");
}

}  // namespace
}  // namespace kit::http
