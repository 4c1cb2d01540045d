// bench_worker_copy KNOWN_HOSTS KEYFILE STATIC_DIR GROUP NAME REMOTE_MERX_DIR IP:PORT...
//
// Connects every host as root with the key, then delivers the package
// STATIC_DIR/GROUP/NAME to all hosts at once (one task per host, as the
// delivery phase does) and prints the seconds the delivery took.
// With RAW=1 in the environment it copies only the package archive itself
// through the SCP sink (no directory archive, no digests).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/common/ready_worker.h"

using namespace internal::deliver::deploy::worker;

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s KNOWN_HOSTS KEYFILE STATIC_DIR GROUP NAME REMOTE_MERX_DIR IP:PORT...\n", argv[0]);
    return 2;
  }
  auto ready =
      bench::MakeReadyWorker(argv[1], argv[2], argv[3], argv[6], std::vector<std::string>(argv + 7, argv + argc));
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().Text().c_str());
    return 1;
  }
  const std::string data = ready->data_dir;
  const auto& hosts = ready->hosts;
  const auto& path = ready->path;
  SshWorker& worker = *ready->worker;
  Package pkg;
  pkg.Group = argv[4];
  pkg.Name = argv[5];
  const bool raw = std::getenv("RAW") && std::string(std::getenv("RAW")) == "1";
  std::vector<std::shared_ptr<internal::command::Client>> raw_clients;
  if (raw) {
    for (const auto& h : *hosts.HostConfigList) {
      auto c = internal::command::NewSSHClient(h.Ip, h.Port, "root", "", argv[2], {argv[1]});
      if (!c) return 1;
      raw_clients.push_back(*c);
    }
  }
  const std::string archive = std::string(argv[3]) + "/" + pkg.Group + "/" + pkg.Name + "/" + pkg.Name + ".tar.gz";
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> tasks;
  std::atomic<int> failures = 0;
  for (size_t i = 0; i < hosts.HostConfigList->size(); ++i)
    tasks.emplace_back([&, i, ip = (*hosts.HostConfigList)[i].Ip] {
      auto ok = raw ? raw_clients[i]->Scp(archive, path.RemoteMerxDir + "/raw", false) : worker.DeliverPackage(ip, pkg);
      if (!ok) {
        std::fprintf(stderr, "%s: %s\n", ip.c_str(), ok.error().Text().c_str());
        ++failures;
      }
    });
  for (auto& t : tasks) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(data);
  std::printf("%.3f\n", secs);
  return failures ? 1 : 0;
}
