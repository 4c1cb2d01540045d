// Server side of tools/http_capture/capture.py: merixd's middleware chain and
// its two controllers (over the recording fakes of tools/fakes) on 127.0.0.1, plus a
// route that throws, with a head limit of HEAD_MS milliseconds. Prints the
// port on the first line and serves until killed; logs go under WORKDIR.
//
//   http_capture_server WORKDIR HEAD_MS
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "creator/creator_controller.h"
#include "feedback/feedback_controller.h"
#include "kit/http/engine.h"
#include "tools/common/server_startup.h"
#include "tools/fakes/fake_feedback.h"
#include "tools/fakes/recording_service.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORKDIR HEAD_MS\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  kit::http::Limits limits;
  limits.head_timeout = std::chrono::milliseconds(std::atoi(argv[2]));

  kit::http::Engine engine(limits);
  auto logger = tools::common::UseMerixdChain(engine, work, "127.0.0.1:0", [](std::string_view) {});

  creator::CreatorController creator(logger, std::make_shared<tools::fakes::RecordingService>(), work);
  creator.Register(engine);
  feedback::FeedbackController feedback(logger, std::make_shared<tools::fakes::FakeFeedback>());
  feedback.Register(engine);
  engine.Handle("GET", "/throw", "Throw", [](kit::http::Exchange& ex) {
    ex.res.set_header("X-Partial", "1");
    throw std::runtime_error("thrown");
  });

  return tools::common::ServeOnFreeLoopbackPort(engine);
}
