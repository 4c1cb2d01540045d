#pragma once
// The repository server as a child process of a test, on a free loopback port,
// with helpers for its control routes. The process ends with this object (and
// with the test process, should that die first).

#include <memory>
#include <string>

#include "kit/gerr/error.h"
#include "tools/common/child_process.h"
#include "tools/repository/store.h"

namespace tools::repository::testing {

// A key pair and gateway name for test seeds.
inline constexpr char kAccessKey[] = "0123456789abcdef01234567";
inline constexpr char kSecretKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kGatewayHost[] = "openapi.repo.test";

// A seed with the test key pair and gateway and the given objects.
Json TestSeed(Json objects = Json::object());

class RepositoryProcess {
 public:
  // Starts the server with `seed`, serving `files_dir` under /download/.
  static kit::gerr::Result<std::unique_ptr<RepositoryProcess>> Start(const Json& seed, const std::string& files_dir);
  ~RepositoryProcess();

  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // "http://127.0.0.1:<port>/download"
  std::string DownloadPrefix() const;

  // See server.h for the fault fields.
  void AddFault(const Json& fault) const;
  void ClearFaults() const;
  // The requests seen so far, optionally only those whose path matches.
  Json Log() const;
  Json Log(const std::string& path) const;
  void ClearLog() const;
  Json State() const;
  // {"in_flight", "max_in_flight"} of the downloads (see server.h).
  Json Downloads() const;
  // Downloads wait until `n` are in flight at once; the maximum restarts.
  void HoldDownloadsUntil(int n) const;

 private:
  RepositoryProcess() = default;
  std::string Call(const std::string& method, const std::string& path, const std::string& body) const;

  std::unique_ptr<tools::common::ChildProcess> server_;  // stopped (SIGTERM) with this object
  int port_ = 0;
  std::string work_dir_;
};

}  // namespace tools::repository::testing
