// Server side of bench/http_statuses.sh: answers GET /api/v2/statuses on
// 127.0.0.1:PORT until killed, either through our engine with the whole
// middleware chain of merixd, its logs and trace file as merixd writes them
// (mode "ours"; under WORKDIR), or as a bare cpp-httplib server answering the
// same bytes from memory (mode "bare"), tuned for this load: THREADS pool
// threads (one for every connection the benchmark opens), 1,000 requests per
// connection, TCP_NODELAY.
//
//   http_statuses_server ours PORT WORKDIR
//   http_statuses_server bare PORT WORKDIR THREADS
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "creator/message/get_statuses_v2_response_api_response.pb.h"
#include "kit/http/engine.h"
#include "kit/http/response_writer.h"
#include "kit/jsonpb/jsonpb.h"
#include "kit/web/render.h"
#include "tools/common/server_startup.h"

namespace {

// The reply of a service that has not started a run.
message::GetStatusesV2ResponseApiResponse Reply() {
  message::GetStatusesV2ResponseApiResponse reply;
  reply.mutable_data()->set_status(message::GetStatusesV2Response::none);
  return reply;
}

int ServeOurs(int port, const std::string& work) {
  kit::http::Engine engine;
  tools::common::UseMerixdChain(engine, work, "127.0.0.1:" + std::to_string(port));
  engine.Handle("GET", "/api/v2/statuses", "GetStatusesV2", [](kit::http::Exchange& ex) {
    const auto reply = Reply();
    kit::http::ResponseWriter w(ex.res);
    if (!kit::web::JSONPb{&reply}.Render(w)) ex.res.status = 500;
  });
  auto served = engine.Listen("127.0.0.1", port);
  if (!served) std::fprintf(stderr, "%s\n", served.error().Text().c_str());
  return 1;
}

int ServeBare(int port, int threads) {
  const std::string body = *kit::jsonpb::Marshal(Reply());
  httplib::Server server;
  // Tuned for this load, so the ratio measures the engine and its
  // middlewares, not Nagle's algorithm, a starved pool or reconnects.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);
  server.Get("/api/v2/statuses", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json; charset=utf-8");
  });
  server.listen("127.0.0.1", port);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ours PORT WORKDIR | bare PORT WORKDIR THREADS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  return mode == "ours" ? ServeOurs(port, argv[3]) : ServeBare(port, argc > 4 ? std::atoi(argv[4]) : 128);
}
