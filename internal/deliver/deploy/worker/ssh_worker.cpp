/*
 * Keeps SSH connections to the stored hosts and drives the worker script on them. Ready and
 * ReadyWith are serialised by readyMu_ and share connectHosts. That function finds the report
 * address, connects to or reuses each host in parallel, reads host names and sends worker files to
 * new connections. It then publishes all of that at once under mu_. The accessors copy that state
 * under a shared lock. RunOnAllHosts fills the IP placeholder into each host's line, adds sudo
 * where needed and runs the lines in parallel. The verbs build their merx-worker.py command lines
 * from the state that Ready published.
 */
#include "internal/deliver/deploy/worker/ssh_worker.h"

#include <algorithm>
#include <memory>

#include "internal/apierrors/apierrors.h"
#include "internal/command/address.h"
#include "internal/command/local.h"
#include "internal/command/quote.h"
#include "internal/command/text.h"
#include "internal/deliver/deploy/worker/service_address.h"
#include "kit/path/path.h"
#include "kit/task/for_each.h"

namespace internal::deliver::deploy::worker {
namespace {

using command::ShellQuote;
using kit::gerr::Error;
using kit::gerr::Fail;

std::string ReplaceAll(std::string s, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "x" with "xx" in "x-x" gives "xx-xx"
  // instead of looping.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// "<nil>" marks a success in the per-host log lines.
std::string ErrText(const std::optional<Error>& err) { return err ? err->Text() : "<nil>"; }

// remote_merx_dir is removed with rm -rf on every host: never the root, the
// platform's home or an empty setting. It also starts the verbs' command
// lines (after sudo), where a leading "-" would be read as an option.
kit::gerr::Result<void> CheckRemovable(const std::string& dir) {
  std::string clean = kit::path::Clean(dir);
  // The comparison uses kit::path::Clean, so spellings that clean to "/", "." or the platform home
  // are refused as well.
  if (dir.empty() || clean == "/" || clean == "." || clean == kRemoteVantrelHome)
    return Fail("refusing to remove remote_merx_dir \"" + dir + "\" on the hosts");
  if (auto ok = CheckRemoteMerxDir(dir); !ok) return ok;
  return {};
}

// Hosts readied, or sent their worker files, at the same time.
constexpr size_t kHostsAtOnce = 64;

}  // namespace

// Only the user "root" runs without sudo.
bool NeedsSudo(std::string_view username) { return username != "root"; }

// ---- InitEnv ----

kit::gerr::Result<std::string> InitEnv::initMerxIp(int port, const std::string& ip) {
  // Note the argument order: the host and port are handed to ServiceAddressSeenBy as (host, port).
  return ServiceAddressSeenBy(serviceIp_, ip, port);
}

kit::gerr::Result<std::shared_ptr<command::Client>> InitEnv::newSSHClient(const std::string& host, int port,
                                                                          const std::string& username,
                                                                          const std::string& password,
                                                                          const std::string& keyfile) {
  // Every client is built with the same options_.
  return command::NewSSHClient(host, port, username, password, keyfile, options_);
}

// ---- SshWorker ----

SshWorker::SshWorker(PathConfig pathConfig, int serverPort, slog::LoggerPtr logger,
                     std::shared_ptr<storage::IStorage> storage, std::shared_ptr<IInitEnv> envInit)
    : pathConfig_(std::move(pathConfig)),
      serverPort_(serverPort),
      logger_(std::move(logger)),
      storage_(std::move(storage)),
      envInit_(std::move(envInit)) {}

// Returns a copy, so callers can iterate over it without holding mu_ while a later Ready replaces
// the map.
SshWorker::ConnMap SshWorker::Connections() const {
  std::shared_lock lock(mu_);
  return sshClients_;
}

std::string SshWorker::HostsParam() const {
  std::shared_lock lock(mu_);
  return hostsParam_;
}

std::vector<std::string> SshWorker::HostsName() const {
  std::shared_lock lock(mu_);
  return hostsName_;
}

std::string SshWorker::ServerIp() const {
  std::shared_lock lock(mu_);
  return serverIp_;
}

kit::gerr::Result<void> SshWorker::HasReady() const {
  std::shared_lock lock(mu_);
  if (!ready_) return Fail(std::string(kNotReadyText));
  return {};
}

kit::gerr::Result<void> SshWorker::Ready() {
  // readyMu_ keeps two Ready calls from connecting lists at once. mu_ is held only for the
  // snapshot and for the final publish.
  std::lock_guard ready_lock(readyMu_);
  auto config = storage_->GetHostConfig();
  if (!config) return std::unexpected(config.error());
  return connectHosts(*config);
}

kit::gerr::Result<void> SshWorker::ReadyWith(const storage::HostConfig& hosts) {
  std::lock_guard ready_lock(readyMu_);
  return connectHosts(hosts);
}

kit::gerr::Result<void> SshWorker::connectHosts(const storage::HostConfig& config) {
  bool was_ready;
  ConnMap current;
  std::vector<std::string> readied_ips;
  {
    std::shared_lock lock(mu_);
    was_ready = ready_;
    current = sshClients_;
    readied_ips = hostIps_;
  }
  // A missing list is treated as an empty one and refused.
  const auto& hosts = config.HostConfigList ? *config.HostConfigList : std::vector<storage::SingleHostConfig>{};
  if (hosts.empty()) return Fail("the stored host list is empty: submit at least one host");
  std::vector<std::string> listed;
  for (const auto& h : hosts) listed.push_back(h.Ip);
  // The same IPs in the same order do nothing. A reordered list, for example [b,a] after [a,b], is
  // readied again.
  if (was_ready && listed == readied_ips) return {};
  // When the worker is not ready, old connections are dropped, so every host is reconnected and
  // sent its files anew.
  if (!was_ready) current.clear();

  // The address the hosts report to is found anew for every new list: the
  // hosts of another list may reach the service on another network.
  auto server_ip = envInit_->initMerxIp(hosts.front().Port, hosts.front().Ip);
  // The report address comes from the first listed host only.
  if (!server_ip) return Fail("init merx ip error:" + server_ip.error().Text());
  logger_->Infof("server ip: {}\n", *server_ip);

  // Every host of the list at once (a host listed twice once): its
  // connection (kept, or made now), its host name and, when it is new, its
  // worker files. The first failing host in list order fails Ready, as when
  // the hosts were readied one after another; when its key is unknown, the
  // refusal names every host whose key is unknown, so that all are added at
  // once.
  std::vector<std::string> ips;
  for (const auto& h : hosts) {
    // Duplicates are removed and first occurrences keep their order, so [a,b,a] becomes [a,b].
    if (std::find(ips.begin(), ips.end(), h.Ip) == ips.end()) ips.push_back(h.Ip);
  }
  struct Readied {
    Conn conn;
    std::string name;
    std::optional<Error> err;
  };
  std::vector<Readied> readied(ips.size());
  // At most 64 hosts run at once. Each task writes only its own readied[i] and only reads current.
  auto ran = kit::task::ForEachIndex(ips.size(), std::min(ips.size(), kHostsAtOnce), [&](size_t i) {
    // When an IP is listed twice, the first record for it supplies the port and credentials.
    const auto& h = *std::find_if(hosts.begin(), hosts.end(), [&](const auto& x) { return x.Ip == ips[i]; });
    Readied& r = readied[i];
    if (auto it = current.find(h.Ip); it != current.end()) {
      r.conn = it->second;
    } else {
      auto client = envInit_->newSSHClient(h.Ip, h.Port, h.Username, h.Password, h.KeyFile);
      if (!client) {
        r.err = client.error();
        return;
      }
      r.conn = Conn{*client, h.Username};
    }
    // Running hostname also proves that a reused connection still works.
    auto hostname = r.conn.client->Execute("hostname");
    if (!hostname.ok()) {
      r.err = *hostname.err;
      return;
    }
    r.name = command::TrimSpace(hostname.out);
    // Only new connections receive worker files. A reused connection keeps what it was sent
    // before.
    if (!current.count(h.Ip)) {
      if (auto sent = DeliverMerxWorkerFiles(r.conn); !sent) r.err = sent.error();
    }
  });
  if (!ran) return std::unexpected(ran.error());

  ConnMap clients;
  std::vector<std::string> names, params;
  // The loop walks the list in order, so the error returned is the first failing host's. Duplicate
  // IPs share one readied entry.
  for (const auto& h : hosts) {
    const Readied& r = readied[static_cast<size_t>(std::find(ips.begin(), ips.end(), h.Ip) - ips.begin())];
    // On an unknown host key, the refusal gathers every host with that error, not only the first
    // one.
    if (r.err && r.err->Is(command::UnknownHostKey())) {
      std::vector<command::HostPort> unknown;
      for (size_t i = 0; i < ips.size(); ++i) {
        if (!readied[i].err || !readied[i].err->Is(command::UnknownHostKey())) continue;
        const auto& u = *std::find_if(hosts.begin(), hosts.end(), [&](const auto& x) { return x.Ip == ips[i]; });
        unknown.push_back({u.Ip, u.Port});
      }
      return Fail(command::UnknownHostKeys(unknown, envInit_->knownHostsFile()));
    }
    if (r.err) return std::unexpected(*r.err);
    names.push_back(r.name);
    params.push_back(r.name + ":" + h.Ip);
    // The new map holds only the listed hosts, so connections to hosts dropped from the list are
    // no longer kept.
    clients[h.Ip] = r.conn;
  }
  std::string joined;
  for (const auto& p : params) joined += (joined.empty() ? "" : ",") + p;

  // All fields change together under the exclusive lock. A failure before this point leaves the
  // previous ready state untouched.
  std::unique_lock lock(mu_);
  serverIp_ = *server_ip;
  hostIps_ = std::move(listed);
  sshClients_ = std::move(clients);
  hostsName_ = std::move(names);
  hostsParam_ = std::move(joined);
  ready_ = true;
  return {};
}

kit::gerr::Result<void> SshWorker::DeliverMerxWorkerFiles(const Conn& conn) {
  // This check runs before rm -rf is built, so a dangerous remote_merx_dir never reaches a host.
  if (auto ok = CheckRemovable(pathConfig_.RemoteMerxDir); !ok) return ok;
  // The worker script runs as root (through sudo) and leaves root-owned files
  // here; a non-root user can only remove them through sudo as well.
  std::string rm = "rm -rf " + ShellQuote(pathConfig_.RemoteMerxDir);
  if (NeedsSudo(conn.username)) rm = "sudo " + rm;
  auto removed = conn.client->Execute(rm);
  if (!removed.ok()) {
    logger_->Errorf("rm remote merx dir error, out={}, err={}", removed.out, removed.err->Text());
    return std::unexpected(*removed.err);
  }
  // The scripts go first and then the tools, each copied from the contents of its local directory.
  if (auto ok =
          conn.client->Scp(kit::path::Join({pathConfig_.ScriptsDir, "*"}), pathConfig_.RemoteScriptsDirPath(), true);
      !ok)
    return ok;
  if (auto ok = conn.client->Scp(kit::path::Join({pathConfig_.ToolsDir, "*"}), pathConfig_.RemoteToolsDirPath(), true);
      !ok)
    return ok;
  std::string bundle = pathConfig_.DataDeployInitDirPath();
  // The staged deploy_init bundle is optional. Without data_dir/deploy_init only the scripts and
  // tools are sent.
  if (!command::PathExists(bundle)) return {};
  return conn.client->Scp(kit::path::Join({bundle, "*"}), pathConfig_.RemoteDeployInitDirPath(), true);
}

kit::gerr::Result<void> SshWorker::DeliverAllClientsMerxWorkerFiles() {
  // Every host at once; the first failure in the hosts' order is returned.
  std::vector<std::pair<std::string, Conn>> conns;
  // The connections are a snapshot. Results are checked in that snapshot's order, with each host's
  // IP prefixed to its error.
  for (const auto& entry : Connections()) conns.push_back(entry);
  std::vector<kit::gerr::Result<void>> sent(conns.size());
  auto ran = kit::task::ForEachIndex(conns.size(), std::min(conns.size(), kHostsAtOnce),
                                     [&](size_t i) { sent[i] = DeliverMerxWorkerFiles(conns[i].second); });
  if (!ran) return std::unexpected(ran.error());
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!sent[i]) return Fail(conns[i].first + " deliver merx-worker files failed: " + sent[i].error().Text());
  }
  return {};
}

RunResult SshWorker::RunOnAllHosts(const std::string& line) {
  RunResult run;
  ConnMap conns = Connections();
  // The host records are read again to learn each connection's username for sudo.
  auto config = storage_->GetHostConfig();
  if (!config) {
    run.Err = config.error();
    return run;
  }
  std::string cmd = command::TrimSpace(line);
  // Every host's line is settled before any starts, so a host missing from
  // the list fails the run without leaving it half done.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [ip, conn] : conns) {
    const storage::SingleHostConfig* record = config->FindSingleHostConfigByIp(ip);
    if (record == nullptr) {
      run.Err = Error(apierrors::NewErrorInternal("host " + ip + " not found"));
      return run;
    }
    // The address may land inside a value quoted by the caller, where
    // quoting it again would not help: only a plain address is put in.
    if (!command::IsHostAddress(ip)) {
      run.Err = Error(apierrors::NewErrorInvalidArgument("host " + ShellQuote(ip) + " is not an address"));
      return run;
    }
    // Sudo is not added again when the command already starts with "sudo".
    bool sudo = NeedsSudo(record->Username) && !cmd.starts_with("sudo");
    // The placeholder is replaced after the sudo prefix is added, so the final line carries this
    // host's IP wherever the caller put the placeholder.
    std::string host_line = ReplaceAll(sudo ? "sudo " + cmd : cmd, kIpPlaceholder, ip);
    // The finished line of each host is checked before any host runs.
    if (auto checked = command::CheckLine(host_line); !checked) {
      run.Err = checked.error();
      return run;
    }
    lines.emplace_back(ip, std::move(host_line));
  }

  std::mutex results_mu;
  std::vector<ExecResult> arrived;  // guarded by results_mu, in arrival order
  // Each host gets its own thread, so a slow host does not delay the others.
  auto ran = kit::task::ForEach(lines, lines.size(), [&](const std::pair<std::string, std::string>& host) {
    const auto& [ip, line] = host;
    command::CmdResult r = conns.at(ip).client->Execute(line);
    std::string msg =
        "installIp:(" + ip + ")\n, cmd:(" + line + ")\n, stdout:(" + r.out + ")\n, error:(" + ErrText(r.err) + ")\n";
    if (r.ok())
      logger_->Info(msg);
    else
      logger_->Error(msg);
    std::lock_guard lock(results_mu);
    arrived.push_back(ExecResult{ip, std::move(r.out), std::move(r.err), r.exit_status});
  });
  if (!ran) {
    run.Err = ran.error();
    return run;
  }
  // When several hosts fail, run.Err holds the error of the last one to arrive. Every host's
  // result is kept under its IP.
  for (auto& r : arrived) {
    if (r.Err) run.Err = r.Err;
    run.Results[r.Host] = std::move(r);
  }
  return run;
}

std::string SshWorker::ServerAddress() const {
  std::string ip = ServerIp();
  // An IPv6 address is bracketed, so its colons are not taken for the port's.
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(serverPort_);
}

kit::gerr::Result<void> SshWorker::MerxWorkerInitEnv() {
  auto org = storage_->GetOrg();
  if (!org) return std::unexpected(org.error());
  // The org comes from storage and --hosts from the list Ready published. Both are read at call
  // time.
  auto run = RunOnAllHosts(ShellQuote(pathConfig_.RemoteMerxWorkerFilePath()) + " -c init --org " +
                           std::to_string(*org) + " --hosts " + ShellQuote(HostsParam()));
  if (run.Err) return std::unexpected(*run.Err);
  return {};
}

kit::gerr::Result<void> SshWorker::MerxWorkerUpdateEnv() {
  auto run = RunOnAllHosts(ShellQuote(pathConfig_.RemoteMerxWorkerFilePath()) + " -c update_env --hosts " +
                           ShellQuote(HostsParam()));
  if (run.Err) return std::unexpected(*run.Err);
  return {};
}

RunResult SshWorker::DeployAction(const std::string& name, const std::string& installPath, const std::string& tarPath,
                                  std::string_view action) {
  auto org = storage_->GetOrg();
  if (!org) return RunResult{{}, org.error()};
  // Every value is shell-quoted except the numeric org and the placeholder. RunOnAllHosts replaces
  // the placeholder with each host's IP.
  std::string line = ShellQuote(pathConfig_.RemoteMerxWorkerFilePath()) + " -c deploy_one --pkg " + ShellQuote(name) +
                     " --install_path " + ShellQuote(installPath) + " --tar_path " + ShellQuote(tarPath) +
                     " --server " + ShellQuote(ServerAddress()) + " --org " + std::to_string(*org) + " --client_ip " +
                     std::string(kIpPlaceholder) + " --deploy_action " + ShellQuote(action);
  return RunOnAllHosts(line);
}

RunResult SshWorker::DeployOne(const std::string& name, const std::string& installPath, const std::string& tarPath) {
  // The three deploy verbs differ only in the --deploy_action value.
  return DeployAction(name, installPath, tarPath, "deploy");
}

RunResult SshWorker::ExecInstallStartPostscriptAction(const std::string& name, const std::string& installPath,
                                                      const std::string& tarPath) {
  return DeployAction(name, installPath, tarPath, "install_start_postscript");
}

RunResult SshWorker::ExecUpdateStartPostscriptAction(const std::string& name, const std::string& installPath,
                                                     const std::string& tarPath) {
  return DeployAction(name, installPath, tarPath, "update_start_postscript");
}

kit::gerr::Result<void> SshWorker::TriggerGatherPkg() {
  auto org = storage_->GetOrg();
  if (!org) return std::unexpected(org.error());
  auto run = RunOnAllHosts(ShellQuote(pathConfig_.RemoteMerxWorkerFilePath()) + " -c collect --server " +
                           ShellQuote(ServerAddress()) + " --org " + std::to_string(*org) + " --client_ip " +
                           std::string(kIpPlaceholder));
  // On failure, the output of the first failing host in the results' order is added to the error.
  if (!run.Err) return {};
  std::string out;
  for (const auto& [ip, r] : run.Results) {
    if (r.Err) {
      out = r.Info;
      break;
    }
  }
  return Fail("out:" + out + ", err:" + run.Err->Text());
}

}  // namespace internal::deliver::deploy::worker
