#pragma once
// The release repository: the signed open API over an in-memory CMDB and a
// download area served with byte ranges, plus unsigned control routes for
// tests (fault injection, request log, state dump). Meant for loopback use by
// the tests and the local demo.
//
// Seed (JSON): {"keys": {"<access key>": "<secret key>"}, "gateway_host": "...",
//   "expires_window": 900, "objects": {"ReleasePackage": [...], ...},
//   "unique": {"ORGPOOL": "name", "CUSTOMER": "ORG"}}.
// Without "unique" ORGPOOL names and CUSTOMER ORGs are unique.
//
// Control routes:
//   POST /_fault  {"path": "<regex>", "method": "GET", "status": 500,
//                  "body": "<raw reply>", "drop_code": true, "cut_after": 1000,
//                  "no_ranges": true, "range_from_zero": true, "etag": "\"v\"" (or a
//                  weak "W/\"v\""), "no_etag": true (Last-Modified alone),
//                  "ignore_if_range": true (a range served whatever If-Range says),
//                  "no_length": true (a download sent chunked, its length
//                  unannounced), "corrupt": true (a download's bytes sent
//                  inverted), "delay_ms": 10, "throttle": <bytes/s>,
//                  "times": 1}   (times < 0 or absent: for ever)
//                 {"clear": true} removes every fault.
//   GET /_log     the requests seen: [{"method","path","query","headers","body"}]
//   DELETE /_log  forgets them.
//   GET /_state   the stored objects.
//   GET /_downloads     {"in_flight": n, "max_in_flight": m}: downloads being
//                       answered now, and the most at once since the last reset.
//   POST /_downloads    {"hold_until": n} makes downloads wait, once counted,
//                       until n are in flight at once (or a minute passes);
//                       from then on none waits. {"reset": true} sets the
//                       maximum to the current count and drops the hold.
//   A download is in flight from the moment its request is taken until its
//   reply (body included) is finished.

#include <atomic>
#include <memory>
#include <string>

#include "kit/gerr/error.h"
#include "tools/repository/store.h"

namespace tools::repository {

// Codes of refused signatures; none is in the client's table of known codes.
inline constexpr int kMissingSignature = 40001;
inline constexpr int kExpired = 40002;
inline constexpr int kWrongHost = 40003;
inline constexpr int kBadSignature = 40004;

class Server {
 public:
  Server(Json seed, std::string files_dir);
  ~Server();

  // Binds `host` on `port` (0: a free port) and returns the port.
  kit::gerr::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; call after Bind.
  void Run();
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tools::repository
