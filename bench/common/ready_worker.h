#pragma once
// Shared set-up of the copy benchmarks: an SSH worker connected, as root with
// one key, to every host given as IP:PORT, with its state in a private
// temporary directory.

#include <memory>
#include <string>
#include <vector>

#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "internal/storage/storage.h"
#include "kit/gerr/error.h"

namespace bench {

struct ReadyWorker {
  std::string data_dir;  // removed by the caller when done
  internal::storage::HostConfig hosts;
  std::shared_ptr<internal::storage::FileStorage> storage;
  internal::deliver::deploy::worker::PathConfig path;
  std::shared_ptr<internal::deliver::deploy::worker::SshWorker> worker;
};

kit::gerr::Result<ReadyWorker> MakeReadyWorker(const std::string& known_hosts, const std::string& key_file,
                                               const std::string& static_dir, const std::string& remote_merx_dir,
                                               const std::vector<std::string>& host_ports);

}  // namespace bench
