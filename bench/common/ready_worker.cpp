/*
 * Builds the shared benchmark worker. Each IP:PORT becomes a host entry that logs in as root with
 * the given key file. The entries are saved through a FileStorage rooted in a per-process
 * temporary directory. An SshWorker is then pointed at that storage and the given paths, and Ready
 * is called before everything is handed back. The caller owns that directory and the returned
 * shared pointers.
 */
#include "bench/common/ready_worker.h"

#include <unistd.h>

#include <filesystem>

#include "slog/logger.h"

namespace bench {

namespace worker = internal::deliver::deploy::worker;

kit::gerr::Result<ReadyWorker> MakeReadyWorker(const std::string& known_hosts, const std::string& key_file,
                                               const std::string& static_dir, const std::string& remote_merx_dir,
                                               const std::vector<std::string>& host_ports) {
  ReadyWorker r;
  // The process id in the name gives each concurrent run its own state directory.
  r.data_dir = std::filesystem::temp_directory_path() / ("bench-worker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(r.data_dir + "/empty/keep");
  r.hosts.HostConfigList.emplace();
  for (const std::string& hp : host_ports) {
    internal::storage::SingleHostConfig h;
    h.Ip = hp.substr(0, hp.find(':'));
    h.Port = std::stoi(hp.substr(hp.find(':') + 1));
    h.Username = "root";
    h.Auth = "keyfile";
    h.KeyFile = key_file;
    r.hosts.HostConfigList->push_back(h);
  }
  r.storage = std::make_shared<internal::storage::FileStorage>(internal::storage::FileStorageConfig{r.data_dir});
  if (auto saved = r.storage->SaveHostConfig(r.hosts); !saved) return std::unexpected(saved.error());

  r.path.RemoteMerxDir = remote_merx_dir;
  r.path.StaticDir = static_dir;
  // Scripts and tools share the directory created above, which holds only the empty keep
  // directory.
  r.path.ScriptsDir = r.path.ToolsDir = r.data_dir + "/empty";
  r.path.DataDir = r.data_dir;
  r.worker = std::make_shared<worker::SshWorker>(
      r.path, 1, slog::NewNop(), r.storage,
      std::make_shared<worker::InitEnv>("127.0.0.1", internal::command::ClientOptions{known_hosts}));
  if (auto ok = r.worker->Ready(); !ok) return kit::gerr::Wrapped("ready", ok.error());
  return r;
}

}  // namespace bench
