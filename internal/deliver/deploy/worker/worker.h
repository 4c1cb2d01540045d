#pragma once
// The deployment engine's way to the hosts: connect them, copy the worker
// files and packages, and run the remote worker script's verbs on all of them.
// Implemented by SshWorker (ssh_worker.h); tests may substitute their own.
//
// Thread safety: every implementation must allow every operation to be called
// from several threads at once. The engine does: each host's packages are
// copied by one DeliverPackages call with all hosts side by side, several
// scheduling workers run DeployOne at once, and request tasks call HasReady,
// Ready and CheckEnv while a deployment runs. GetPathConfig returns settings
// that never change after construction.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "creator/message/checker.pb.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/storage/host_config.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

// The result of a command on one host.
struct ExecResult {
  std::string Host;                     // the host's IP
  std::string Info;                     // combined output
  std::optional<kit::gerr::Error> Err;  // none on success
  // The command's exit status when it ran to its end; -1 when it did not
  // (the connection was lost, it could not start, a signal ended it).
  int ExitStatus = -1;
};

// Why a failed command failed, for the user: its output (standard output and
// standard error as written), followed on a line of its own by the error that
// kept it from ending when one did (a lost connection, a signal); without
// output that error alone, else "exit status N without output". Never empty
// for a failed result.
std::string FailureReason(const ExecResult& result);

// A command run on all connected hosts: one result per host IP, and the error
// of the last failing host to answer (none when all succeeded).
struct RunResult {
  std::map<std::string, ExecResult> Results;
  std::optional<kit::gerr::Error> Err;
};

// How DeliverPackages tells about each package: its copy started, then it
// ended (no error: copied, or the host already had the same archive).
struct DeliverReport {
  std::function<void(const PackagePtr& pkg)> started;
  std::function<void(const PackagePtr& pkg, const kit::gerr::Result<void>& result)> ended;
};

class Worker {
 public:
  virtual ~Worker() = default;

  // Clock check of every host, then (installation only) the check script with
  // the two limits. One Checker per host, in the order the clocks answered.
  virtual kit::gerr::Result<std::vector<message::Checker>> CheckEnv(bool isInstall, int64_t memLimit,
                                                                    int64_t diskLimit) = 0;
  // Removes and refills remote_merx_dir (scripts, tools, init bundle) on every connected host.
  virtual kit::gerr::Result<void> DeliverAllClientsMerxWorkerFiles() = 0;
  // Copies each package directory of `pkgs` to the host, unless its archive
  // there has the same MD5, one package after the other; reports every
  // package's start and end (in list order; a failure never stops the
  // others) and returns once all have ended.
  virtual void DeliverPackages(const std::string& ip, const std::vector<PackagePtr>& pkgs,
                               const DeliverReport& report) = 0;
  // deploy_one with the action "deploy", "install_start_postscript", "update_start_postscript".
  virtual RunResult DeployOne(const std::string& name, const std::string& installPath, const std::string& tarPath) = 0;
  virtual RunResult ExecInstallStartPostscriptAction(const std::string& name, const std::string& installPath,
                                                     const std::string& tarPath) = 0;
  virtual RunResult ExecUpdateStartPostscriptAction(const std::string& name, const std::string& installPath,
                                                    const std::string& tarPath) = 0;
  virtual const PathConfig& GetPathConfig() const = 0;
  // "please submit the installation information first" until Ready succeeded.
  virtual kit::gerr::Result<void> HasReady() const = 0;
  // Connects the hosts of the stored host list and copies the worker files to them.
  virtual kit::gerr::Result<void> Ready() = 0;
  // Ready over `hosts`, a host list the caller holds as it is stored (the
  // deploy control's, just staged): the stored one is not read again.
  virtual kit::gerr::Result<void> ReadyWith(const storage::HostConfig& hosts) = 0;
  // Every host posts its inventory to the service (collect).
  virtual kit::gerr::Result<void> TriggerGatherPkg() = 0;
  virtual kit::gerr::Result<void> MerxWorkerInitEnv() = 0;
  virtual kit::gerr::Result<void> MerxWorkerUpdateEnv() = 0;
};

}  // namespace internal::deliver::deploy::worker
