// bench_host_setup KNOWN_HOSTS KEYFILE SCRIPTS_DIR TOOLS_DIR REMOTE_MERX_DIR IP:PORT...
//
// The host set-up of an installation, timed in-process: Ready (every host
// connected as root with the key, named, and sent the worker files) and then
// the environment check's second sending of the worker files to every host.
// Prints "ready SECONDS", "resend SECONDS" and "total SECONDS".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "internal/storage/storage.h"
#include "slog/logger.h"

namespace worker = internal::deliver::deploy::worker;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s KNOWN_HOSTS KEYFILE SCRIPTS_DIR TOOLS_DIR REMOTE_MERX_DIR IP:PORT...\n", argv[0]);
    return 2;
  }
  const std::string data = std::filesystem::temp_directory_path() / ("bench-host-setup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  internal::storage::HostConfig hosts;
  hosts.HostConfigList.emplace();
  for (int i = 6; i < argc; ++i) {
    const std::string hp = argv[i];
    internal::storage::SingleHostConfig h;
    h.Ip = hp.substr(0, hp.find(':'));
    h.Port = std::stoi(hp.substr(hp.find(':') + 1));
    h.Username = "root";
    h.Auth = "keyfile";
    h.KeyFile = argv[2];
    hosts.HostConfigList->push_back(h);
  }
  auto storage = std::make_shared<internal::storage::FileStorage>(internal::storage::FileStorageConfig{data});
  if (auto saved = storage->SaveHostConfig(hosts); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().Text().c_str());
    return 1;
  }
  worker::PathConfig path;
  path.RemoteMerxDir = argv[5];
  path.ScriptsDir = argv[3];
  path.ToolsDir = argv[4];
  path.DataDir = data;
  worker::SshWorker w(path, 1, slog::NewNop(), storage,
                      std::make_shared<worker::InitEnv>("127.0.0.1", internal::command::ClientOptions{argv[1]}));
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto ready = w.Ready();
  const auto readied = Clock::now();
  auto resent = ready ? w.DeliverAllClientsMerxWorkerFiles() : ready;
  const auto end = Clock::now();
  std::filesystem::remove_all(data);
  if (!resent) {
    std::fprintf(stderr, "%s\n", resent.error().Text().c_str());
    return 1;
  }
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("ready %.3f\nresend %.3f\ntotal %.3f\n", secs(readied - start), secs(end - readied), secs(end - start));
  return 0;
}
