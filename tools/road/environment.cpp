/*
 * Builds the local road environment out of real processes and writes merixd's configuration for
 * it. Environment::Start works in a fixed order: it clears and rewrites the sample repository,
 * starts its server, fills the ServiceSettings from it, optionally starts the SSH test hosts with
 * an SSH home holding their known_hosts, then writes conf.yaml and starts merixd. The settings
 * gathered there are reused by StartOtherMerixd and by AddRelease, which publishes a package to
 * the running repository through its signed open API.
 */
#include "tools/road/environment.h"

#include <filesystem>

#include "internal/command/quote.h"
#include "internal/http/request.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/path/path.h"
#include "tools/common/loopback.h"

namespace tools::road {
namespace {

// Falls back to the path as given when it cannot be made absolute, so callers always get a string;
// Clean normalises the absolute form.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : kit::path::Clean(abs.string());
}

// Each digit takes the low four bits of one byte read from /dev/urandom, so 24 digits read 24
// bytes.
std::string RandomHex(size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  unsigned char byte = 0;
  FILE* f = std::fopen("/dev/urandom", "rb");
  for (size_t i = 0; i < digits; ++i) {
    if (f && std::fread(&byte, 1, 1, f) != 1) byte = 0;
    out += kHex[byte & 0xf];
  }
  if (f) std::fclose(f);
  return out;
}

}  // namespace

// MERIX_BUILD_DIR is a compile-time definition, so the answer is fixed when this program is built.
std::string BuildDir() { return MERIX_BUILD_DIR; }

kit::gerr::Result<void> InstallInto(const std::string& root) {
  using internal::command::ShellQuote;
  // Every argument is shell-quoted because the line runs through std::system; output is discarded,
  // so only the status reports failure.
  std::string line = ShellQuote(MERIX_CMAKE_COMMAND) + " --install " + ShellQuote(MERIX_BUILD_DIR) + " --prefix " +
                     ShellQuote(root) + " >/dev/null";
  int rc = std::system(line.c_str());
  // rc is the raw status std::system returns, not a decoded exit code.
  if (rc != 0) return kit::gerr::Fail("cmake --install into " + root + " failed with status " + std::to_string(rc));
  return {};
}

// A fresh key pair per call, 24 and 64 hex digits, goes into both the written seed and the
// returned struct, so the server and merixd's configuration agree on it.
kit::gerr::Result<SampleRepository> WriteSampleRepository(const std::string& dir) {
  SampleRepository out;
  out.dir = Absolute(dir);
  out.files = kit::path::Join({out.dir, "files"});
  tools::repository::SampleOptions options;
  options.access_key = RandomHex(24);
  options.secret_key = RandomHex(64);
  auto seed = tools::repository::WriteSamples(out.dir, options);
  if (!seed) return std::unexpected(seed.error());
  out.seed = std::move(*seed);
  out.access_key = options.access_key;
  out.secret_key = options.secret_key;
  out.gateway_host = options.gateway_host;
  return out;
}

std::string ServiceConfigYaml(const ServiceSettings& s) {
  // JSON strings are valid YAML scalars; they quote whatever the values hold.
  auto q = [](const std::string& v) { return Json(v).dump(); };
  std::string y;
  y += "# Written by the road driver (tools/road): the local demo's settings over conf.default.yaml.\n";
  y += "service:\n  ip: " + q(s.ip) + "\n  port: " + std::to_string(s.port) + "\n";
  y += "log:\n  logfile:\n    filename: " + q(s.app_log) + "\n";
  y += "edition: " + q(s.edition) + "\n";
  y += "path:\n  remote_merx_dir: " + q(s.remote_merx_dir) + "\n";
  // The test hosts are small machines: ask little of them.
  y += "  resource_limit:\n";
  // Both editions get the same limits: 64 for memory and 0 for disk.
  for (const char* edition : {"plenar", "kavro"}) {
    y += std::string("    ") + edition + ":\n      mem_limit: 64\n      disk_limit: 0\n";
  }
  // Without a repository address, the download, cmdb and creator sections are left out, so
  // conf.yaml sets nothing there.
  if (!s.repository.empty()) {
    y += "download:\n  download_url_prefix: " + q("http://" + s.repository + "/download") + "\n";
    y += "  components_layout_uri_prefix: \"layouts\"\n";
    y += "cmdb:\n  access_key: " + q(s.access_key) + "\n  secret_key: " + q(s.secret_key) +
         "\n  host: " + q(s.repository) + "\n  gateway_host: " + q(s.gateway_host) + "\n";
    y += "creator:\n  check_addr: " + q(s.repository) + "\n  check_online_timeout: 3\n";
  }
  return y;
}

kit::gerr::Result<void> WriteServiceConfig(const std::string& root, const ServiceSettings& settings) {
  return kit::fsx::WriteFileAtomic(kit::path::Join({root, "conf", "conf.yaml"}), ServiceConfigYaml(settings), 0600);
}

kit::gerr::Result<std::unique_ptr<Environment>> Environment::Start(Options options) {
  // Paths are made absolute first so the later joins, and the paths handed to merixd, do not
  // depend on the current directory.
  options.root = Absolute(options.root);
  if (options.work_dir.empty()) options.work_dir = kit::path::Join({options.root, "road"});
  options.work_dir = Absolute(options.work_dir);
  std::unique_ptr<Environment> env(new Environment(options));
  // o refers to the copy held by env, not the moved-from parameter.
  const Options& o = env->options_;
  // A chosen port that is taken fails before anything is started.
  if (o.merixd_port > 0 && tools::common::PortInUse(env->settings_.ip, o.merixd_port)) {
    return kit::gerr::Fail(env->settings_.ip + ":" + std::to_string(o.merixd_port) + " is already in use");
  }

  // The old repository directory is removed so each run starts from freshly written samples and a
  // fresh key pair.
  if (auto removed = kit::fsx::RemoveAll(kit::path::Join({o.work_dir, "repository"})); !removed) {
    return std::unexpected(removed.error());
  }
  auto samples = WriteSampleRepository(kit::path::Join({o.work_dir, "repository"}));
  if (!samples) return kit::gerr::Wrapped("writing the sample repository", samples.error());
  env->samples_ = std::move(*samples);
  auto repository = tools::repository::testing::RepositoryProcess::Start(env->samples_.seed, env->samples_.files);
  if (!repository) return kit::gerr::Wrapped("starting the repository server", repository.error());
  env->repository_ = std::move(*repository);

  ServiceSettings& s = env->settings_;
  s.edition = o.edition;
  // The repository settings can be filled only after its server has reported the port it bound.
  s.repository = env->repository_->HostPort();
  s.access_key = env->samples_.access_key;
  s.secret_key = env->samples_.secret_key;
  s.gateway_host = env->samples_.gateway_host;
  // The default work directory on the hosts, replaced by the hosts' own directory when test hosts
  // are started.
  s.remote_merx_dir = "/opt/merx-hosts/merx";
  if (o.merixd_port > 0) {
    s.port = o.merixd_port;
  } else {
    // With no port chosen, merixd is given a free loopback port.
    auto port = tools::common::UnusedLoopbackPort();
    if (!port) return std::unexpected(port.error());
    s.port = *port;
  }

  if (!o.host_ips.empty()) {
    tools::hosts::SshHosts::Options host_options;
    host_options.ips = o.host_ips;
    host_options.same_port = true;
    auto hosts = tools::hosts::SshHosts::Start(host_options);
    if (!hosts) return kit::gerr::Wrapped("starting the test hosts", hosts.error());
    env->hosts_ = std::move(*hosts);
    s.remote_merx_dir = env->hosts_->RemoteMerxDir();
    // merixd gets an SSH home of its own whose known_hosts is a copy of the hosts' file, rebuilt
    // on each start so host keys from earlier runs are gone; ProcessOptions hands it to merixd.
    env->ssh_home_ = kit::path::Join({o.work_dir, "ssh-home"});
    if (auto removed = kit::fsx::RemoveAll(env->ssh_home_); !removed) return std::unexpected(removed.error());
    if (auto r = kit::fsx::MakeDirs(kit::path::Join({env->ssh_home_, ".ssh"}), 0700); !r)
      return std::unexpected(r.error());
    auto known = kit::fsx::ReadFile(env->hosts_->KnownHostsFile());
    if (!known) return std::unexpected(known.error());
    if (auto r = kit::fsx::WriteFileAtomic(kit::path::Join({env->ssh_home_, ".ssh", "known_hosts"}), *known, 0600);
        !r) {
      return std::unexpected(r.error());
    }
  }

  // The configuration is written last, once every address and key it names is known.
  if (auto r = WriteServiceConfig(o.root, s); !r) return std::unexpected(r.error());
  if (auto r = env->StartMerixd(); !r) return std::unexpected(r.error());
  return env;
}

Environment::~Environment() {
  // The explicit order, merixd first and then the hosts and the repository it reaches, matches the
  // reverse declaration order the members would be destroyed in anyway.
  merixd_.reset();
  hosts_.reset();
  repository_.reset();
}

std::string Environment::AppLog() const { return kit::path::Join({options_.root, settings_.app_log}); }

tools::common::MerixdProcess::Options Environment::ProcessOptions(const std::string& root, int port) const {
  tools::common::MerixdProcess::Options p;
  p.root = root;
  p.host = settings_.ip;
  p.port = port;
  // stdout and stderr share one file under the root; ssh_home_ stays empty when no hosts were
  // started.
  p.stdout_file = p.stderr_file = kit::path::Join({root, "merixd.out"});
  p.app_log = kit::path::Join({root, settings_.app_log});
  p.ssh_home = ssh_home_;
  p.stop_grace = std::chrono::seconds(5);
  return p;
}

void Environment::StopMerixd() { merixd_.reset(); }

kit::gerr::Result<void> Environment::StartMerixd() {
  // Any running merixd is stopped first, so a second call restarts it instead of starting a second
  // one on the same port.
  merixd_.reset();
  auto merixd = tools::common::MerixdProcess::Start(ProcessOptions(options_.root, settings_.port));
  if (!merixd) return kit::gerr::Wrapped("starting merixd", merixd.error());
  merixd_ = std::move(*merixd);
  return {};
}

kit::gerr::Result<std::unique_ptr<tools::common::MerixdProcess>> Environment::StartOtherMerixd(
    const std::string& root, int port, const std::string& repository) {
  // Starts from a copy of this environment's settings, so keys, ip and remote directory are shared
  // and only the port and, when given, the repository change; the caller owns the returned
  // process, unlike merixd_.
  ServiceSettings s = settings_;
  s.port = port;
  if (!repository.empty()) s.repository = repository;
  if (auto r = WriteServiceConfig(root, s); !r) return std::unexpected(r.error());
  // The configuration is written to root as given, while the process receives the absolute form.
  auto merixd = tools::common::MerixdProcess::Start(ProcessOptions(Absolute(root), port));
  if (!merixd) return kit::gerr::Wrapped("starting merixd from " + root, merixd.error());
  return merixd;
}

kit::gerr::Result<void> Environment::AddRelease(const tools::repository::SamplePackage& pkg) {
  if (!repository_) return kit::gerr::Fail("the repository server is not running");
  // The relative URL doubles as the directory under the download area: name a and version 1.0 give
  // pkgs/a/1.0, so the archive lands under files/pkgs/a/1.0 and downloadUrl resolves against the
  // download prefix.
  const std::string url = "pkgs/" + pkg.name + "/" + pkg.version;
  auto written = tools::repository::WritePackageArchive(
      kit::path::Join({samples_.files, url, pkg.StoredName() + ".tar.gz"}), pkg, 1024);
  if (!written) return written;
  Json record = {{"packageName", pkg.name}, {"versionName", pkg.version},
                 {"downloadUrl", url},      {"changeLog", "sample release " + pkg.version + " of " + pkg.name},
                 {"group", pkg.group},      {"orgList", {"*"}},
                 {"editions", pkg.editions}};
  // Signed with the sample key pair, the one the server was seeded with.
  internal::http::Endpoint endpoint{samples_.access_key, samples_.secret_key, repository_->HostPort(),
                                    samples_.gateway_host};
  auto result =
      internal::http::openapiRequest(endpoint).Post("/cmdb_resource/object/ReleasePackage/instance").Body(record).Do();
  Json reply;
  // A transport or decode failure returns through Into; a reply whose code is not 0 is treated as
  // a refusal, with a missing code read as -1, and the error carries the raw body.
  if (auto r = result.Into(reply); !r) return r;
  if (!reply.is_object() || reply.value("code", -1) != 0) {
    return kit::gerr::Fail("the repository refused the release " + pkg.name + " " + pkg.version + ": " + result.body);
  }
  return {};
}

}  // namespace tools::road
