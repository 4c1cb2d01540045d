#pragma once
// merixd's HTTP API as the front end calls it: one method per call, each
// answering the raw reply (status and body, the body parsed when it is JSON).
// No route knowledge beyond paths and bodies: the driver and the tests decide
// what a reply must look like.
//
// One MerixdApi is used by one thread at a time (each call opens its own
// connection, so separate objects may run at once).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace tools::road {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 0;
  std::string body;
  Json json;  // null when the body is not JSON

  // Status 200 with an envelope whose code is 0.
  bool Ok() const;
  // The envelope's "data" (null when absent).
  const Json& Data() const;
};

class MerixdApi {
 public:
  MerixdApi(std::string host, int port);

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // "http://host:port"
  std::string BaseUrl() const;

  // Any call; `body` is sent as application/json when not empty (and for
  // POST always). Fails only when no reply was read.
  kit::gerr::Result<Reply> Call(std::string_view method, const std::string& path, const std::string& body = "") const;
  // POST of a multipart form with the file `file_path` as the field `field`.
  kit::gerr::Result<Reply> Upload(const std::string& path, const std::string& field,
                                  const std::string& file_path) const;

 private:
  std::string host_;
  int port_;
};

}  // namespace tools::road
