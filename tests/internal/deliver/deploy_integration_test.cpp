// An installation, a failing component with its retry, and an upgrade, on two
// real SSH test hosts running the worker script.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/command/local.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "internal/deliver/deploy_control.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"
#include "tools/hosts/ssh_hosts.h"

namespace internal::deliver {
namespace {

namespace fs = std::filesystem;
using deploy::worker::Packages;

// The inventory as the hosts' worker script keeps it, read from the hosts'
// private directories (the gatherer proper needs the HTTP service).
class HostFilesGather : public deploy::Gather {
 public:
  // Keeps a reference to the fixture's hosts, so the SshHosts object must stay alive for as long
  // as the gatherer is used.
  explicit HostFilesGather(const tools::hosts::SshHosts& hosts) : hosts_(hosts) {}
  // These overrides do nothing. They report an empty info string and a default-constructed login
  // info, and they accept package lists and info without keeping them.
  std::string GetVantrelInfo() override { return ""; }
  std::shared_ptr<const ::creator::vantrel_info::VantrelInfo> GetVantrelLoginInfo() override {
    return std::make_shared<::creator::vantrel_info::VantrelInfo>();
  }
  void SetClientPackages(const std::string&, Packages) override {}
  kit::gerr::Result<void> SetVantrelInfo(std::string) override { return {}; }

  // Builds the package inventory per host IP from files on each host. The installed index maps a
  // component name to its install directory, and each directory's manifest supplies the name,
  // version and install path. A host without an index gets no entry at all. A host whose index is
  // present but is not a JSON object gets an empty list.
  kit::gerr::Result<deploy::ClientsPackages> GatherPkg(const kit::ctx::Context&) override {
    deploy::ClientsPackages out;
    for (const auto& host : hosts_.Hosts()) {
      auto installed = kit::fsx::ReadFile(host.OnMachine("/usr/local/vantrel/.merx-installed.json"));
      if (!installed) continue;
      // Creating the entry before the loop is what gives an indexed host a list even when it holds
      // no components.
      auto& list = out[host.ip];
      // Parsing without exceptions turns malformed text into a discarded value, which fails
      // is_object and so skips the loop.
      nlohmann::json paths = nlohmann::json::parse(*installed, nullptr, false);
      for (auto it = paths.begin(); paths.is_object() && it != paths.end(); ++it) {
        auto text = kit::fsx::ReadFile(host.OnMachine(it.value().get<std::string>() + "/.merx-manifest.json"));
        // A listed directory whose manifest cannot be read fails the whole gather, not just that
        // host.
        if (!text) return std::unexpected(text.error());
        nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
        auto pkg = std::make_shared<deploy::worker::Package>();
        // Manifest keys that are missing become empty strings.
        pkg->Name = manifest.value("name", "");
        pkg->Version = manifest.value("version", "");
        pkg->InstallPath = manifest.value("install_path", "");
        list.push_back(pkg);
      }
    }
    return out;
  }

 private:
  const tools::hosts::SshHosts& hosts_;
};

// For each test, the fixture starts the SSH hosts and builds a local deployment tree under a
// temporary root: config, scripts, tools, static packages and data. It stores the host list and
// org, and wires an SshWorker and the file-reading gatherer into every control that Control()
// makes.
class DeployIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and googletest then skips the test body.
    auto started = tools::hosts::SshHosts::Start();
    ASSERT_TRUE(started) << started.error().Text();
    hosts_ = std::move(*started);

    // The worker script and the environment checker are copied from the source tree named by this
    // variable, or from the current directory when it is unset.
    const std::string source = std::getenv("MERIX_SOURCE_DIR") ? std::getenv("MERIX_SOURCE_DIR") : ".";
    path_.RemoteMerxDir = hosts_->RemoteMerxDir();
    path_.ConfDir = Dir("conf");
    path_.ScriptsDir = Dir("scripts");
    path_.ToolsDir = Dir("tools");
    path_.StaticDir = Dir("static");
    path_.DataDir = Dir("data");
    fs::copy_file(source + "/scripts/merx-worker.py", root_ / "scripts/merx-worker.py");
    fs::copy_file(source + "/tools/check_install_env.sh", root_ / "tools/check_install_env.sh");
    // The layout for two hosts, named by host count. The master (first host) takes host1, so api
    // and redis belong on the first host and web on the second.
    Write("conf/cluster-2.yaml",
          "host1: [mongodb, mysql, python_linux, redis, api]\nhost2: [mongodb, mysql, python_linux, web]\n");
    // The environment template. The retry test expects it rendered on the hosts with org=1234 and
    // cluster=true.
    Write("static/deploy_init/vant_env.sample.ini", "org={{org}}\ncluster={{is_cluster}}\n");
    Dir("static/deploy_init/conf");
    // Each package is an archive plus a package.conf.yaml. api needs redis and web needs api, both
    // marked local_deploy.
    AddPackage("runtime", "python_linux", "1.0.0", "");
    AddPackage("runtime", "redis", "5.0.0", "");
    AddPackage("logic", "api", "1.0.0", "dependencies:\n  - {name: redis, local_deploy: true}\n");
    AddPackage("logic", "web", "1.0.0", "dependencies:\n  - {name: api, local_deploy: true}\n");
    // deps.yaml is written from versions_, so this call must come after every AddPackage.
    WriteDeps();

    store_ = std::make_shared<storage::FileStorage>(storage::FileStorageConfig{Dir("state")});
    storage::HostConfig hc;
    hc.HostConfigList = std::vector<storage::SingleHostConfig>{};
    for (const auto& h : hosts_->Hosts()) {
      // Every host logs in as root with the fixture's client key. The Id is left empty for staging
      // to assign.
      hc.HostConfigList->push_back({"", h.ip, h.port, "root", "keyfile", "", hosts_->ClientKeyFile()});
    }
    // The first host is master and the second is slave, which gives the first host the layout's
    // host1 entry.
    hc.Master = hosts_->Host(0).ip;
    hc.Slave = hosts_->Host(1).ip;
    ASSERT_TRUE(store_->SaveHostConfig(hc));
    // The org number reappears in the rendered environment file.
    ASSERT_TRUE(store_->SetOrg(1234));

    worker_ = std::make_shared<deploy::worker::SshWorker>(
        path_, 1, slog::NewNop(), store_,
        std::make_shared<deploy::worker::InitEnv>("127.0.0.1", command::ClientOptions{hosts_->KnownHostsFile()}));
    gather_ = std::make_shared<HostFilesGather>(*hosts_);
  }
  // Releases the hosts at the end of each test, before the fixture's other members go.
  void TearDown() override { hosts_.reset(); }

  // Creates root_/rel and any missing parents, then returns the path. Calling it for a directory
  // that already exists is harmless.
  std::string Dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  // The ASSERT only leaves this helper, so callers keep running after a failed write.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / rel).string(), text, 0644));
  }
  // Records the version and writes package.conf.yaml into static/<group>/<name>. It then packs a
  // one-script tree into <name>.tar.gz there, whose bin/<name> echoes the name and version.
  // Calling it again for the same name replaces the script and the archive, which is how the
  // upgrade test brings in api 2.0.0.
  void AddPackage(const std::string& group, const std::string& name, const std::string& version,
                  const std::string& conf) {
    versions_[group][name] = version;
    std::string dir = Dir("static/" + group + "/" + name);
    Write("static/" + group + "/" + name + "/package.conf.yaml", conf);
    Write("work/" + name + "/bin/" + name, "#!/bin/sh\necho " + name + " " + version + "\n");
    // Packing "." from inside the work tree keeps the paths in the archive relative.
    auto tar =
        command::ExecShell("cd " + (root_ / "work" / name).string() + " && tar -czf " + dir + "/" + name + ".tar.gz .");
    ASSERT_TRUE(tar.ok()) << tar.out;
  }
  // Writes one deps.yaml for each group still in versions_, with names in alphabetical order. A
  // group erased from versions_ keeps its old file on disk until its directory is removed.
  void WriteDeps() {
    for (const auto& [group, list] : versions_) {
      std::string text;
      for (const auto& [name, version] : list) text += "- {name: " + name + ", version: " + version + "}\n";
      Write("static/" + group + "/deps.yaml", text);
    }
  }

  // Real run kinds with short pauses.
  DeployControl Control() {
    // Returns a fresh control over the shared worker, storage and gatherer, deploying to two hosts
    // in parallel. The retry test runs one control twice after a single Ready.
    return DeployControl(
        {.worker = worker_,
         .storage = store_,
         .gather = gather_,
         .logger = slog::NewNop(),
         .parallelism = 2,
         .pathConfig = path_},
        edition::Edition{},
        [](bool isInstall, deploy::BaseDeps deps) {
          // Caps each pause at 50 ms. A requested 2 s wait sleeps 50 ms, while a 10 ms wait sleeps
          // its full 10 ms.
          deps.sleep = [](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(50)));
          };
          return MakeRunObject(isInstall, std::move(deps));
        },
        CpCopy);
  }

  // Starts a run and polls until progress exists and is no longer running, then returns that
  // snapshot. On a timeout it records a failure and returns a default progress, so the caller's
  // status checks fail too.
  deploy::DeliverProgress RunToEnd(DeployControl& control) {
    auto run = control.Run({});
    // This is an EXPECT rather than an ASSERT, so a refused run still falls through to the wait
    // and its failure message.
    EXPECT_TRUE(run) << run.error().Text();
    deploy::DeliverProgress last;
    const bool ended = tests::testing::WaitUntil([&] {
      auto p = control.GetProgress();
      if (!p || p->Status == deploy::kStatusRunning) return false;
      last = *p;
      return true;
    });
    if (!ended) ADD_FAILURE() << "deployment did not end";
    return last;
  }

  // Maps a path on host i to a place where the test can read or write it directly.
  std::string OnHost(size_t i, const std::string& path) { return hosts_->Host(i).OnMachine(path); }
  // The version the worker script recorded for a component on a host.
  std::string VersionOnHost(size_t i, const std::string& component) {
    // Returns marker strings instead of failing, so EXPECT_EQ shows whether the manifest was
    // missing or only its version.
    auto text = kit::fsx::ReadFile(OnHost(i, "/usr/local/vantrel/" + component + "/.merx-manifest.json"));
    if (!text) return "(no manifest)";
    return nlohmann::json::parse(*text, nullptr, false).value("version", "(no version)");
  }

  // Puts the worker script behind a wrapper that, for deploy_one of web,
  // exits with status 3 without a word while /etc/merx-test/silent-web
  // exists on the host, and holds the command (after printing "started" and
  // making /etc/merx-test/holding) while /etc/merx-test/hold-web exists.
  void WrapWorkerScript() {
    // The wrapper takes the original name, so the worker keeps calling the same path. Any call the
    // wrapper does not handle goes to the renamed script, with the same arguments, through execv.
    fs::rename(root_ / "scripts/merx-worker.py", root_ / "scripts/merx-worker-real.py");
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((root_ / "scripts/merx-worker.py").string(), R"(#!/usr/bin/env python3
import os, sys, time
args = sys.argv[1:]
if "deploy_one" in args and "--pkg" in args and args[args.index("--pkg") + 1] == "web":
    if os.path.exists("/etc/merx-test/silent-web"):
        sys.exit(3)
    if os.path.exists("/etc/merx-test/hold-web"):
        print("started", flush=True)
        time.sleep(1)  # for the line to reach the service before the host may go
        open("/etc/merx-test/holding", "w").close()
        deadline = time.time() + 60
        while os.path.exists("/etc/merx-test/hold-web") and time.time() < deadline:
            time.sleep(0.1)
        sys.exit(0)
real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "merx-worker-real.py")
os.execv(sys.executable, [sys.executable, real] + args)
)",
                                          0755));
  }
  // Clears the wrapper's switches on every host and, unless `name` is empty,
  // sets the switch `name`.
  void Switches(const std::string& name) {
    // fs::remove returns false for a switch that is absent, so clearing a host that has no
    // switches does not throw.
    for (const auto& host : hosts_->Hosts()) {
      for (const char* s : {"silent-web", "hold-web", "holding"}) fs::remove(host.SwitchDir() + "/" + s);
      if (!name.empty()) {
        ASSERT_TRUE(kit::fsx::WriteFileAtomic(host.SwitchDir() + "/" + name, "", 0644));
      }
    }
  }
  // The host whose entries hold `pkg` in the record.
  size_t HostWith(const deploy::DeliverProgress& progress, const std::string& pkg) {
    // Searches the hosts in fixture order, and the first one whose progress lists pkg wins. If
    // none does, it records a failure and returns 0 so the test can go on.
    for (size_t i = 0; i < hosts_->Hosts().size(); ++i) {
      auto it = progress.HostsProgress.find(hosts_->Host(i).ip);
      if (it != progress.HostsProgress.end() && it->second.PackageProgresses.contains(pkg)) return i;
    }
    ADD_FAILURE() << "no host has " << pkg;
    return 0;
  }
  // Returns the inode of a file on host i, or 0 when stat fails. The retry test compares it across
  // runs to see whether the archive file was replaced.
  ino_t Inode(size_t i, const std::string& path) {
    struct stat st {};
    return ::stat(OnHost(i, path).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::unique_ptr<tools::hosts::SshHosts> hosts_;
  tests::testing::TempDir tmp_;
  // This is initialised from tmp_, which works only because tmp_ is declared first.
  const fs::path root_ = tmp_.path();
  deploy::worker::PathConfig path_;
  // Maps group to package name to version. std::map keeps deps.yaml in a stable order.
  std::map<std::string, std::map<std::string, std::string>> versions_;
  std::shared_ptr<storage::FileStorage> store_;
  std::shared_ptr<deploy::worker::SshWorker> worker_;
  std::shared_ptr<HostFilesGather> gather_;
};

// A failure on one host, then a second run of the same control once the cause is removed.
TEST_F(DeployIntegrationTest, InstallFailsOnOneHostThenRetrySucceeds) {
  // Install, with web failing on the second host.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(hosts_->Host(1).SwitchDir() + "/fail-web", "web broke on host2\n", 0644));
  DeployControl install = Control();
  // Readiness for an install stages the init files on both hosts, including the hosts file.
  auto ready = install.Ready(true, {});
  ASSERT_TRUE(ready) << ready.error().Text();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(fs::exists(OnHost(i, hosts_->RemoteMerxDir() + "/deploy_init/conf/vantrel_hosts.ini"))) << i;
  }

  deploy::DeliverProgress failed = RunToEnd(install);
  ASSERT_EQ(failed.Status, deploy::kStatusFailed) << failed.ToMsg();
  // at() throws if the second host or its web entry is missing from the record.
  const auto& web = failed.HostsProgress.at(hosts_->Host(1).ip).PackageProgresses.at("web");
  EXPECT_EQ(web.Status, deploy::kStatusFailed);
  EXPECT_EQ(web.Action, "deploy");
  EXPECT_NE(web.Msg.find("web broke on host2"), std::string::npos) << web.Msg;
  // After the failed run, api is in place on the first host and absent from the second.
  EXPECT_TRUE(fs::exists(OnHost(0, "/usr/local/vantrel/api/bin/api")));
  EXPECT_FALSE(fs::exists(OnHost(1, "/usr/local/vantrel/api/bin/api")));

  // The retry copies nothing that the hosts already hold.
  const std::string redisArchive = hosts_->RemoteMerxDir() + "/runtime/redis/redis.tar.gz";
  // A zero inode would mean the archive was never staged, and the comparison below would prove
  // nothing.
  ino_t before = Inode(0, redisArchive);
  ASSERT_NE(before, 0u);
  // Removing the switch lets web succeed on the next run.
  fs::remove(hosts_->Host(1).SwitchDir() + "/fail-web");
  deploy::DeliverProgress done = RunToEnd(install);
  ASSERT_EQ(done.Status, deploy::kStatusDone) << done.ToMsg();
  EXPECT_EQ(done.ToMsg(), "部署完成\n");
  // The unchanged inode shows that the retry did not replace the redis archive.
  EXPECT_EQ(Inode(0, redisArchive), before);
  EXPECT_TRUE(fs::exists(OnHost(1, "/usr/local/vantrel/web/bin/web")));
  EXPECT_TRUE(fs::exists(OnHost(0, "/usr/local/vantrel/api/.merx-install_start_postscript")));
  EXPECT_TRUE(fs::exists(OnHost(1, "/usr/local/vantrel/deploy_init/env.config")));
  auto env = kit::fsx::ReadFile(OnHost(0, "/usr/local/vantrel/deploy_init/env.config"));
  // The template is rendered with the stored org, and with cluster set to true for two hosts.
  EXPECT_EQ(env.value_or(""), "org=1234\ncluster=true\n");
  EXPECT_EQ(VersionOnHost(0, "api"), "1.0.0");
  // python_linux is recorded under the python directory.
  EXPECT_EQ(VersionOnHost(1, "python"), "1.0.0");
}

// A component that fails on its host without a word, and then one whose
// host goes down while it deploys: each failed entry says why (the exit
// status; the output so far and then the broken connection), never "deliver
// success..." of the copy before it. (The road's flows retry once the host
// is back.)
TEST_F(DeployIntegrationTest, AFailureWithoutOutputOrALostHostSaysWhy) {
  WrapWorkerScript();
  DeployControl install = Control();
  auto ready = install.Ready(true, {});
  ASSERT_TRUE(ready) << ready.error().Text();

  // Every host gets the switch, so whichever one deploys web exits 3 with no output.
  Switches("silent-web");
  deploy::DeliverProgress silent = RunToEnd(install);
  ASSERT_EQ(silent.Status, deploy::kStatusFailed) << silent.ToMsg();
  // The web host is found from the record rather than assumed.
  const size_t webHost = HostWith(silent, "web");
  const std::string webIp = hosts_->Host(webHost).ip;
  // With no output, the entry's message is built from the exit status alone.
  EXPECT_EQ(silent.HostsProgress.at(webIp).PackageProgresses.at("web").Msg, "exit status 3 without output");
  EXPECT_NE(silent.ToMsg().find("web部署失败，错误详情：exit status 3 without output"), std::string::npos)
      << silent.ToMsg();

  Switches("hold-web");
  // The run is started without waiting, because the host has to be stopped while the run is still
  // going.
  ASSERT_TRUE(install.Run({}));
  // holding appears only after the wrapper has printed "started" and paused for a second, so that
  // line has had time to reach the service.
  ASSERT_TRUE(tests::testing::WaitUntil([&] { return fs::exists(hosts_->Host(webHost).SwitchDir() + "/holding"); }));
  // Stopping the host cuts the SSH session in the middle of web's command.
  ASSERT_TRUE(hosts_->StopHost(webHost));
  Switches("");  // the other host's held command ends
  deploy::DeliverProgress lost;
  // The same wait as RunToEnd, written inline because the run was started above.
  ASSERT_TRUE(tests::testing::WaitUntil([&] {
    auto p = install.GetProgress();
    if (!p || p->Status == deploy::kStatusRunning) return false;
    lost = *p;
    return true;
  }));
  ASSERT_EQ(lost.Status, deploy::kStatusFailed) << lost.ToMsg();
  // What the command printed, then what cut it short.
  const std::string why = lost.HostsProgress.at(webIp).PackageProgresses.at("web").Msg;
  // The output seen so far comes first, then the SSH error.
  EXPECT_TRUE(why.starts_with("started\nssh: ")) << why;
  // The message carries no trace of the earlier copy step's success message.
  EXPECT_EQ(why.find("success"), std::string::npos) << why;
  EXPECT_NE(lost.ToMsg().find("web部署失败，错误详情：started\nssh: "), std::string::npos) << lost.ToMsg();
}

TEST_F(DeployIntegrationTest, UpgradePlacesByInventoryAndBesideTheCompanion) {
  // What an earlier installation left on the hosts, as the worker script keeps it.
  const std::map<size_t, std::vector<std::string>> installed = {{0, {"python", "redis", "api"}},
                                                                {1, {"python", "web"}}};
  // For each host, writes an index that maps each name to its directory, and a manifest at version
  // 1.0.0 in each directory. These are the same files HostFilesGather reads.
  for (const auto& [i, names] : installed) {
    nlohmann::json paths = nlohmann::json::object();
    for (const std::string& name : names) {
      std::string dir = "/usr/local/vantrel/" + name;
      paths[name] = dir;
      fs::create_directories(OnHost(i, dir));
      nlohmann::json manifest = {{"name", name}, {"install_path", dir}, {"version", "1.0.0"}};
      ASSERT_TRUE(kit::fsx::WriteFileAtomic(OnHost(i, dir + "/.merx-manifest.json"), manifest.dump(), 0644));
    }
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(OnHost(i, "/usr/local/vantrel/.merx-installed.json"), paths.dump(), 0644));
  }

  // The upgrade brings api 2.0.0 and the new component newsvc.
  AddPackage("logic", "api", "2.0.0", "dependencies:\n  - {name: redis, local_deploy: true}\n");
  AddPackage("logic", "newsvc", "1.0.0", "");
  // The runtime packages are dropped from both versions_ and disk, so no runtime deps.yaml is left
  // behind.
  versions_.erase("runtime");
  fs::remove_all(root_ / "static/runtime");
  // web leaves the logic list, and its directory is removed.
  versions_["logic"].erase("web");
  fs::remove_all(root_ / "static/logic/web");
  // logic's deps.yaml now lists only api 2.0.0 and newsvc 1.0.0.
  WriteDeps();
  deploy::worker::NewComponentsConfig newComponents;
  // newsvc names api as the component it goes beside.
  newComponents.Components = {{"newsvc", "api", "one"}};
  DeployControl upgrade = Control();
  // false asks for upgrade readiness, with the new component list.
  auto ready = upgrade.Ready(false, newComponents);
  ASSERT_TRUE(ready) << ready.error().Text();
  deploy::DeliverProgress upgraded = RunToEnd(upgrade);
  ASSERT_EQ(upgraded.Status, deploy::kStatusDone) << upgraded.ToMsg();
  EXPECT_EQ(upgraded.HostsProgress.size(), 1u);  // everything goes to the first host
  EXPECT_TRUE(fs::exists(OnHost(0, "/usr/local/vantrel/newsvc/bin/newsvc")));
  EXPECT_FALSE(fs::exists(OnHost(1, "/usr/local/vantrel/newsvc")));
  auto api = kit::fsx::ReadFile(OnHost(0, "/usr/local/vantrel/api/bin/api"));
  // The host holds the new archive's script, not the 1.0.0 one.
  EXPECT_EQ(api.value_or(""), "#!/bin/sh\necho api 2.0.0\n");
  EXPECT_EQ(VersionOnHost(0, "api"), "2.0.0");
  EXPECT_EQ(VersionOnHost(0, "newsvc"), "1.0.0");
  // The update postscript marker, rather than the install one, shows that the upgrade path ran.
  EXPECT_TRUE(fs::exists(OnHost(0, "/usr/local/vantrel/api/.merx-update_start_postscript")));
  auto layout = kit::fsx::ReadFile(OnHost(0, hosts_->RemoteMerxDir() + "/deploy_init/conf/cluster.yaml"));
  // The layout is written as JSON from the inventory, with newsvc appended to host1, the entry
  // that holds api. The database components of the two-host layout are absent from it.
  EXPECT_EQ(layout.value_or(""), R"({"host1":["api","python_linux","redis","newsvc"],"host2":["python_linux","web"]})");
}

}  // namespace
}  // namespace internal::deliver
