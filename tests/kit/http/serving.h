#pragma once
// Test helper: serves an Engine on a free loopback port for the life of the
// object, and gives clients for it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "kit/http/engine.h"

namespace kit::http::testing {

class Serving {
 public:
  explicit Serving(Engine& engine) : engine_(engine) {
    auto port = engine_.BindToAnyPort("127.0.0.1");
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    thread_ = std::thread([this] { (void)engine_.ListenAfterBind(); });
  }
  ~Serving() {
    engine_.Stop();
    thread_.join();
  }

  int Port() const { return port_; }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    // Generous limits: a loaded test machine must not fail a request.
    client.set_connection_timeout(60);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    return client;
  }

 private:
  Engine& engine_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kit::http::testing
