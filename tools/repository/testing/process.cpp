/*
 * Runs the repository server binary as a child of a test and talks to its control routes over
 * loopback HTTP. Start makes a private temporary directory, writes the seed there, launches the
 * server on port 0 with a port file, and polls that file until the server writes the port it
 * bound. Every later helper sends one HTTP request to that port through Call. The destructor stops
 * the child before removing the directory.
 */
#include "tools/repository/testing/process.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"

namespace tools::repository::testing {

// Wraps the caller's objects with the fixed test key pair, the gateway host and an expiry window
// of 900 into the seed shape that Start writes to disk; the objects are moved in.
Json TestSeed(Json objects) {
  return Json{{"keys", {{kAccessKey, kSecretKey}}},
              {"gateway_host", kGatewayHost},
              {"expires_window", 900},
              {"objects", std::move(objects)}};
}

kit::gerr::Result<std::unique_ptr<RepositoryProcess>> RepositoryProcess::Start(const Json& seed,
                                                                               const std::string& files_dir) {
  std::unique_ptr<RepositoryProcess> p(new RepositoryProcess());
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable string
  // that then serves as the directory path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "repository.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return kit::gerr::Fail(kit::fsx::PosixError("mkdtemp", tmpl, errno));
  // Set before any later step can fail, so an early return destroys p and its destructor still
  // removes the directory.
  p->work_dir_ = tmpl;
  const std::string seed_path = kit::path::Join({tmpl, "seed.json"});
  const std::string port_path = kit::path::Join({tmpl, "port"});
  // Mode 0600 because the seed holds the key pair.
  if (auto r = kit::fsx::WriteFileAtomic(seed_path, seed.dump(), 0600); !r) return std::unexpected(r.error());

  // Port 0 lets the kernel choose a free port, and the server reports its choice through
  // --port-file, which the loop below reads; dies_with_parent ends the server if the test process
  // dies first.
  auto server = tools::common::ChildProcess::Start({.argv = {REPOSITORY_SERVER_BIN, "--listen", "127.0.0.1:0", "--seed",
                                                             seed_path, "--files", files_dir, "--port-file", port_path},
                                                    .dies_with_parent = true,
                                                    .stop_grace = std::chrono::seconds(10)});
  if (!server) return std::unexpected(server.error());
  p->server_ = std::move(*server);
  // Up to 500 rounds of 20 ms, about 10 seconds in all; a port file that exists but is still empty
  // is read again on the next round.
  for (int i = 0; i < 500; ++i) {
    if (auto text = kit::fsx::ReadFile(port_path); text && !text->empty()) {
      p->port_ = std::atoi(text->c_str());
      return p;
    }
    // A server that has already exited is reported at once instead of after the full wait.
    if (!p->server_->Running()) return kit::gerr::Fail("repository server exited during start-up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return kit::gerr::Fail("repository server did not start");
}

RepositoryProcess::~RepositoryProcess() {
  // The child is stopped before the directory goes, so nothing still runs from it; a failed
  // removal is ignored.
  server_.reset();
  if (!work_dir_.empty()) (void)kit::fsx::RemoveAll(work_dir_);
}

std::string RepositoryProcess::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RepositoryProcess::DownloadPrefix() const { return "http://" + HostPort() + "/download"; }

// Opens a new connection per call; any method other than POST and DELETE is sent as GET, and only
// a transport failure throws, while an HTTP error status still returns its body.
std::string RepositoryProcess::Call(const std::string& method, const std::string& path, const std::string& body) const {
  httplib::Client client("127.0.0.1", port_);
  httplib::Result r = method == "POST"     ? client.Post(path, body, "application/json")
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Get(path);
  if (!r) throw std::runtime_error("repository control call " + path + " failed");
  return r->body;
}

void RepositoryProcess::AddFault(const Json& fault) const { Call("POST", "/_fault", fault.dump()); }
void RepositoryProcess::ClearFaults() const { Call("POST", "/_fault", R"({"clear":true})"); }
Json RepositoryProcess::Log() const { return Json::parse(Call("GET", "/_log", "")); }
// Filters the full log on this side by exact comparison of each entry's "path" value.
Json RepositoryProcess::Log(const std::string& path) const {
  Json out = Json::array();
  for (const Json& entry : Log()) {
    if (entry["path"] == path) out.push_back(entry);
  }
  return out;
}
void RepositoryProcess::ClearLog() const { Call("DELETE", "/_log", ""); }
Json RepositoryProcess::State() const { return Json::parse(Call("GET", "/_state", "")); }
Json RepositoryProcess::Downloads() const { return Json::parse(Call("GET", "/_downloads", "")); }
void RepositoryProcess::HoldDownloadsUntil(int n) const {
  // "reset" restarts the server's maximum in-flight count in the same request that sets the hold.
  Call("POST", "/_downloads", Json{{"reset", true}, {"hold_until", n}}.dump());
}

}  // namespace tools::repository::testing
