// Server side of tools/http_capture/capture.py: merixd's middleware chain and
// its two controllers (over the tests' recording fakes) on 127.0.0.1, plus a
// route that throws, with a head limit of HEAD_MS milliseconds. Prints the
// port on the first line and serves until killed; logs go under WORKDIR.
//
//   http_capture_server WORKDIR HEAD_MS
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "creator/creator_controller.h"
#include "feedback/feedback_controller.h"
#include "kit/auth/naive/naive.h"
#include "kit/http/access_log.h"
#include "kit/http/engine.h"
#include "kit/http/recovery.h"
#include "kit/http/request_id.h"
#include "kit/http/zipkin.h"
#include "kit/tracing/writer_reporter.h"
#include "slog/context/reqctx/reqctx.h"
#include "slog/corelog/corelog.h"
#include "tests/creator/controller_server.h"
#include "tests/creator/recording_service.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORKDIR HEAD_MS\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  kit::http::Limits limits;
  limits.head_timeout = std::chrono::milliseconds(std::atoi(argv[2]));

  kit::rotating::Config access;
  access.filename = work + "/access.log";
  slog::corelog::LogConfig log;
  log.level = "info";
  log.logfile.filename = work + "/app.log";
  auto logger = slog::corelog::SetupLogging(log);
  auto writer = std::make_shared<kit::tracing::RotatingFileWriter>(
      kit::tracing::TraceFileConfig({work + "/trace.log", "", 0, 0}), kit::rotating::kLineBuffered);
  auto tracer = kit::tracing::MustNewTracer(std::make_shared<kit::tracing::WriterReporter>(writer, true), "merixd",
                                            "127.0.0.1:0");

  kit::http::Engine engine(limits);
  engine.Use(kit::http::AccessLog(
      std::make_shared<kit::rotating::RotatingFile>(access, nullptr, kit::rotating::kLineBuffered)));
  engine.Use(kit::http::Recovery([](std::string_view) {}));
  engine.Use(kit::http::RequestID(*logger, slog::context::reqctx::RequestID));
  engine.Use(kit::auth::naive::Middleware());
  engine.Use(kit::http::ZipkinMiddleware(tracer));

  creator::CreatorController creator(*logger, std::make_shared<creator::testing::RecordingService>(), work);
  creator.Register(engine);
  feedback::FeedbackController feedback(*logger, std::make_shared<creator::testing::FakeFeedback>());
  feedback.Register(engine);
  engine.Handle("GET", "/throw", "Throw", [](kit::http::Exchange& ex) {
    ex.res.set_header("X-Partial", "1");
    throw std::runtime_error("thrown");
  });

  auto port = engine.BindToAnyPort("127.0.0.1");
  if (!port) {
    std::cerr << port.error().Text() << "\n";
    return 1;
  }
  std::cout << *port << std::endl;
  auto served = engine.ListenAfterBind();
  if (!served) std::cerr << served.error().Text() << "\n";
  return served ? 0 : 1;
}
