// The release repository server for tests and the local demo.
//
//   tools_repository_server --listen 127.0.0.1:0 --seed repo.json --files DIR [--port-file F]
//
// It listens on loopback addresses only; with port 0 it takes a free port and
// writes it to the port file once it is ready to accept connections.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kit/fsx/fsx.h"
#include "tools/repository/server.h"

namespace {

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tools_repository_server --listen HOST:PORT --seed FILE --files DIR [--port-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string seed_path;
  std::string files_dir = ".";
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--listen")
      listen = value;
    else if (arg == "--seed")
      seed_path = value;
    else if (arg == "--files")
      files_dir = value;
    else if (arg == "--port-file")
      port_file = value;
    else
      return Usage();
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage();
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!IsLoopback(host)) {
    std::fprintf(stderr, "refusing to listen on %s: loopback addresses only\n", host.c_str());
    return 2;
  }
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return Usage();
  }

  tools::repository::Json seed = tools::repository::Json::object();
  if (!seed_path.empty()) {
    auto text = kit::fsx::ReadFile(seed_path);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().Text().c_str());
      return 1;
    }
    try {
      seed = tools::repository::Json::parse(*text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "seed %s: %s\n", seed_path.c_str(), e.what());
      return 1;
    }
  }
  // A seed of the wrong shape (not an object, a member of the wrong type)
  // fails while the server reads it.
  std::unique_ptr<tools::repository::Server> made;
  try {
    made = std::make_unique<tools::repository::Server>(std::move(seed), files_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seed %s: %s\n", seed_path.c_str(), e.what());
    return 1;
  }
  tools::repository::Server& server = *made;
  auto bound = server.Bind(host, port);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().Text().c_str());
    return 1;
  }
  if (!port_file.empty()) {
    if (auto r = kit::fsx::WriteFileAtomic(port_file, std::to_string(*bound), 0644); !r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "repository listening on %s:%d\n", host.c_str(), *bound);
  server.Run();
  return 0;
}
