#pragma once
// Everything an installation through merixd needs on this one machine, made
// of the real parts: the sample release repository (tools/repository) served
// on a loopback port, the namespace test hosts (tools/hosts), and
// merixd started from an install root with a configuration that points at
// both. Used by the local demo (`./dev.sh run`) and the road's integration
// tests.
//
//   auto env = Environment::Start({.root = "run"});
//   MerixdApi api = (*env)->Api();
//
// Everything started here is stopped by the destructor (merixd, then the
// hosts, then the repository); the hosts run in namespaces of their own, so no
// mount outlives them. One thread owns an Environment.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/gerr/error.h"
#include "tools/common/merixd_process.h"
#include "tools/hosts/ssh_hosts.h"
#include "tools/repository/samples.h"
#include "tools/repository/store.h"
#include "tools/repository/testing/process.h"
#include "tools/road/api.h"

namespace tools::road {

// The demo's and the tests' three hosts.
inline const std::vector<std::string> kThreeHosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// A sample repository written to disk: package archives and layouts under
// `files`, the seed (with a fresh key pair) to start the server with.
struct SampleRepository {
  std::string dir;
  std::string files;
  Json seed;
  std::string access_key;
  std::string secret_key;
  std::string gateway_host;
};
kit::gerr::Result<SampleRepository> WriteSampleRepository(const std::string& dir);

// What the road's configuration (ROOT/conf/conf.yaml) sets over the shipped
// conf.default.yaml.
struct ServiceSettings {
  std::string ip = "127.0.0.1";
  int port = 0;
  std::string edition = "plenar";
  // The repository's open API and download server ("host:port"); also the
  // online probe's address.
  std::string repository;
  std::string access_key;
  std::string secret_key;
  std::string gateway_host;
  // The work directory on the hosts; for the test hosts it must lie inside
  // their private mount (SshHosts::RemoteMerxDir).
  std::string remote_merx_dir;
  std::string app_log = "logs/merixd.log";  // relative to the root
};
// The YAML text of that configuration.
std::string ServiceConfigYaml(const ServiceSettings& settings);
// Writes ROOT/conf/conf.yaml, mode 0600 (it holds the repository key pair).
kit::gerr::Result<void> WriteServiceConfig(const std::string& root, const ServiceSettings& settings);

// `cmake --install` of this build tree into `root` (the programs, the shipped
// configuration, the worker and check scripts).
kit::gerr::Result<void> InstallInto(const std::string& root);
// The build tree this program was built in.
std::string BuildDir();

class Environment {
 public:
  struct Options {
    std::string root;  // an install root (see InstallInto); made absolute
    // Scratch space for the sample repository and merixd's SSH home; "" means ROOT/road.
    std::string work_dir;
    std::vector<std::string> host_ips = kThreeHosts;  // empty: no hosts (no root needed)
    int merixd_port = 0;                              // 0: a free port
    std::string edition = "plenar";
  };

  // Writes the sample repository, starts its server and the hosts, writes the
  // configuration and starts merixd.
  static kit::gerr::Result<std::unique_ptr<Environment>> Start(Options options);
  ~Environment();

  const Options& Opts() const { return options_; }
  const std::string& Root() const { return options_.root; }
  const SampleRepository& Samples() const { return samples_; }
  tools::repository::testing::RepositoryProcess* Repository() { return repository_.get(); }
  const tools::hosts::SshHosts* Hosts() const { return hosts_.get(); }
  tools::hosts::SshHosts* Hosts() { return hosts_.get(); }
  tools::common::MerixdProcess* Merixd() { return merixd_.get(); }
  const ServiceSettings& Settings() const { return settings_; }
  MerixdApi Api() const { return MerixdApi(settings_.ip, settings_.port); }
  // ROOT joined with the application log's path.
  std::string AppLog() const;

  // Publishes a release in the running repository: its archive under the
  // download area and its ReleasePackage record through the signed open API.
  kit::gerr::Result<void> AddRelease(const tools::repository::SamplePackage& pkg);

  // Stops the repository server (its port then refuses connections).
  void StopRepository() { repository_.reset(); }
  void StopMerixd();
  // Starts merixd (again) from the root with the written configuration.
  kit::gerr::Result<void> StartMerixd();
  // Starts another merixd from `root` (installed separately) against the
  // same hosts: its own configuration, port and state. `repository` as in
  // ServiceSettings ("" keeps this environment's).
  kit::gerr::Result<std::unique_ptr<tools::common::MerixdProcess>> StartOtherMerixd(const std::string& root, int port,
                                                                                    const std::string& repository = "");

 private:
  explicit Environment(Options options) : options_(std::move(options)) {}
  tools::common::MerixdProcess::Options ProcessOptions(const std::string& root, int port) const;

  Options options_;
  SampleRepository samples_;
  ServiceSettings settings_;
  std::string ssh_home_;
  std::unique_ptr<tools::repository::testing::RepositoryProcess> repository_;
  std::unique_ptr<tools::hosts::SshHosts> hosts_;
  std::unique_ptr<tools::common::MerixdProcess> merixd_;
};

}  // namespace tools::road
