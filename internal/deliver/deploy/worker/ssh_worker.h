#pragma once
// The SSH implementation of Worker.
//
// One connection per host, made by Ready (or ReadyWith, over a host list the
// caller holds) and kept for the life of the worker. A later Ready on a
// changed host list (other hosts, or another order) connects the hosts it
// adds, drops those it no longer names and finds the service's address again
// from its first host; hosts that stay keep their connection.
//
// Thread safety: every operation may be called from any thread. The connection
// table and the values Ready derives (host names, HostsParam, the service's
// address) are guarded by one shared mutex, held only to copy or replace them,
// never across network I/O; Ready and ReadyWith calls are serialised among
// themselves.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/client.h"
#include "internal/command/host_key.h"
#include "internal/deliver/deploy/worker/shared_digests.h"
#include "internal/deliver/deploy/worker/worker.h"
#include "internal/storage/storage.h"
#include "slog/logger.h"

namespace internal::deliver::deploy::worker {

inline constexpr std::string_view kIpPlaceholder = "{__IP__}";
inline constexpr std::string_view kNotReadyText = "please submit the installation information first";
inline constexpr std::string_view kNoClientText = "host not found in sshClients";

// The two steps of Ready that reach outside the worker.
class IInitEnv {
 public:
  virtual ~IInitEnv() = default;
  // The service's own address as the host at ip:port sees it, one that the
  // service listens on; `ip` may be a host name.
  virtual kit::gerr::Result<std::string> initMerxIp(int port, const std::string& ip) = 0;
  virtual kit::gerr::Result<std::shared_ptr<command::Client>> newSSHClient(const std::string& host, int port,
                                                                           const std::string& username,
                                                                           const std::string& password,
                                                                           const std::string& keyfile) = 0;
  // The known-hosts file newSSHClient checks host keys against, for a refusal
  // that names several hosts.
  virtual std::string knownHostsFile() const { return command::KnownHostsFileOf(""); }
};

// initMerxIp is ServiceAddressSeenBy (service_address.h) with the address
// merixd listens on, `serviceIp` (service.ip); newSSHClient is
// command::NewSSHClient.
class InitEnv : public IInitEnv {
 public:
  explicit InitEnv(std::string serviceIp, command::ClientOptions options = {})
      : serviceIp_(std::move(serviceIp)), options_(std::move(options)) {}
  kit::gerr::Result<std::string> initMerxIp(int port, const std::string& ip) override;
  kit::gerr::Result<std::shared_ptr<command::Client>> newSSHClient(const std::string& host, int port,
                                                                   const std::string& username,
                                                                   const std::string& password,
                                                                   const std::string& keyfile) override;
  std::string knownHostsFile() const override { return command::KnownHostsFileOf(options_.known_hosts_file); }

 private:
  const std::string serviceIp_;
  command::ClientOptions options_;
};

class SshWorker : public Worker {
 public:
  SshWorker(PathConfig pathConfig, int serverPort, slog::LoggerPtr logger, std::shared_ptr<storage::IStorage> storage,
            std::shared_ptr<IInitEnv> envInit);

  kit::gerr::Result<std::vector<message::Checker>> CheckEnv(bool isInstall, int64_t memLimit,
                                                            int64_t diskLimit) override;
  kit::gerr::Result<void> DeliverAllClientsMerxWorkerFiles() override;
  // Per host one command: the digests of all packages' archives, then one
  // recursive sink stream carrying the packages that differ, each into its
  // group directory; see command::Client::CopyDirs.
  void DeliverPackages(const std::string& ip, const std::vector<PackagePtr>& pkgs,
                       const DeliverReport& report) override;
  // DeliverPackages of the one package: its copy's result.
  kit::gerr::Result<void> DeliverPackage(const std::string& ip, const Package& pkg);
  RunResult DeployOne(const std::string& name, const std::string& installPath, const std::string& tarPath) override;
  RunResult ExecInstallStartPostscriptAction(const std::string& name, const std::string& installPath,
                                             const std::string& tarPath) override;
  RunResult ExecUpdateStartPostscriptAction(const std::string& name, const std::string& installPath,
                                            const std::string& tarPath) override;
  const PathConfig& GetPathConfig() const override { return pathConfig_; }
  kit::gerr::Result<void> HasReady() const override;
  kit::gerr::Result<void> Ready() override;
  kit::gerr::Result<void> ReadyWith(const storage::HostConfig& hosts) override;
  kit::gerr::Result<void> TriggerGatherPkg() override;
  kit::gerr::Result<void> MerxWorkerInitEnv() override;
  kit::gerr::Result<void> MerxWorkerUpdateEnv() override;

  // "name:ip" of every host, in host-list order, joined with ",".
  std::string HostsParam() const;
  std::vector<std::string> HostsName() const;
  // The service's address as the hosts see it ("" before Ready).
  std::string ServerIp() const;

  // Runs `cmd` on every connected host ("sudo " in front for users other than
  // root, "{__IP__}" replaced by each host's quoted IP).
  RunResult RunOnAllHosts(const std::string& cmd);

 private:
  struct Conn {
    std::shared_ptr<command::Client> client;
    std::string username;
  };
  using ConnMap = std::map<std::string, Conn>;

  // Ready on a host list in hand; readyMu_ held.
  kit::gerr::Result<void> connectHosts(const storage::HostConfig& config);
  ConnMap Connections() const;
  kit::gerr::Result<void> DeliverMerxWorkerFiles(const Conn& conn);
  RunResult DeployAction(const std::string& name, const std::string& installPath, const std::string& tarPath,
                         std::string_view action);
  std::string ServerAddress() const;  // "ip:port" the hosts post their reports to

  const PathConfig pathConfig_;
  const int serverPort_;
  const slog::LoggerPtr logger_;
  const std::shared_ptr<storage::IStorage> storage_;
  const std::shared_ptr<IInitEnv> envInit_;

  SharedDigests digests_;         // the local archives' digests, shared by the hosts' deliveries
  std::mutex readyMu_;            // serialises Ready; held across its connections
  mutable std::shared_mutex mu_;  // guards the fields below
  bool ready_ = false;
  std::string serverIp_;
  std::vector<std::string> hostIps_;  // the readied host list's addresses, in its order
  ConnMap sshClients_;
  std::vector<std::string> hostsName_;
  std::string hostsParam_;
};

// The red parts of a check script's output: every text between ESC[31m and
// the nearest following ESC[0m on the same line (a line ends at "\n" or
// "\r"), left to right, joined with "\n"; the whole output when there is
// none. Linear in the output's length, whatever the host printed.
std::string CheckFailureMessage(const std::string& output);

// Whether the user's commands get "sudo " in front.
bool NeedsSudo(std::string_view username);

}  // namespace internal::deliver::deploy::worker
