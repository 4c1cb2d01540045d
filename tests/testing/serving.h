#pragma once
// The one way tests serve HTTP: a kit::http::Engine on a free loopback port,
// served from a task of its own for the life of the object, which stops the
// engine and waits for the task when it goes. Routes and middlewares are
// added to the engine before it serves; a caller whose routes need the port
// (a worker told where the hosts report) binds first and serves after.
//
//   kit::http::Engine engine;
//   engine.Handle("GET", "/x", "X", [](kit::http::Exchange& ex) { ex.res.set_content("x", "text/plain"); });
//   tests::testing::Serving serving(engine);
//   auto client = serving.Client();
//
// A port that cannot be bound, or a task that cannot start, fails the test
// (Port() is then 0).

#include <gtest/gtest.h>
#include <httplib.h>

#include <utility>

#include "kit/http/engine.h"
#include "kit/task/task.h"

namespace tests::testing {

class Serving {
 public:
  // Binds and serves.
  explicit Serving(kit::http::Engine& engine) : Serving(engine, BindOnly{}) { Start(); }
  // Binds only; Start serves.
  struct BindOnly {};
  Serving(kit::http::Engine& engine, BindOnly) : engine_(engine) {
    auto port = engine_.BindToAnyPort("127.0.0.1");
    if (port) {
      port_ = *port;
    } else {
      ADD_FAILURE() << "cannot bind a loopback port: " << port.error().Text();
    }
  }
  ~Serving() {
    engine_.Stop();
    task_.Join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  void Start() {
    if (port_ == 0) return;
    auto task = kit::task::Task::Start(kit::ctx::Background(),
                                       [this](const kit::ctx::Context&) { (void)engine_.ListenAfterBind(); });
    if (task) {
      task_ = std::move(*task);
    } else {
      ADD_FAILURE() << "cannot start the serving task: " << task.error().Text();
    }
  }
  int Port() const { return port_; }
  // A client of this server with generous limits: a loaded test machine must
  // not fail a request.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(60);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    return client;
  }

 private:
  kit::http::Engine& engine_;
  int port_ = 0;
  kit::task::Task task_;
};

}  // namespace tests::testing
