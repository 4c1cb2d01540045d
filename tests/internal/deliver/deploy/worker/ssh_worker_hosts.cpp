// The SSH worker on two real hosts with the shipped worker and check scripts;
// the hosts' reports go to the fake of the service's report routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/command/local.h"
#include "internal/command/text.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/host_configs.h"
#include "tests/testing/host_reports.h"
#include "tests/testing/host_store.h"
#include "tests/testing/hosts_test_suite.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

using tools::hosts::FakeHost;
using tools::hosts::SshHosts;

class SshWorkerHostsTest : public tests::testing::HostsTestSuite<SshWorkerHostsTest> {
 public:
  // The third host is reached as "localhost" by one test.
  static SshHosts::Options HostOptions() { return {.ips = {"127.0.0.2", "127.0.0.3", "127.0.0.1"}}; }

 protected:
  // The order matters. The base suite must start the hosts before hosts_ is read, and the staged
  // bundle and the packages must exist under tmp_ before any delivery. The worker is built last,
  // so it gets the finished path_ and the filled store.
  void SetUp() override {
    HostsTestSuite::SetUp();
    // After a fatal failure in the base SetUp the hosts may not exist, so nothing below may touch
    // hosts_.
    if (HasFatalFailure()) return;
    // The shipped scripts and tools are taken from MERIX_SOURCE_DIR when it is set, else from the
    // current directory. With the variable unset, the test must therefore run from the source
    // tree.
    std::string src = std::getenv("MERIX_SOURCE_DIR") ? std::getenv("MERIX_SOURCE_DIR") : ".";
    path_.RemoteMerxDir = hosts_->RemoteMerxDir();
    path_.ScriptsDir = src + "/scripts";
    path_.ToolsDir = src + "/tools";
    path_.StaticDir = tmp_.path() + "/static";
    path_.DataDir = tmp_.path() + "/data";
    // The largest clock difference, in seconds, that CheckEnv accepts;
    // CheckEnvClockSkewAndRedFailures sets a 120 second offset to exceed it.
    path_.TimeMaxDiff = 60;
    // The staged init bundle: vantadmin on both hosts, python only on host1.
    tmp_.Write("data/deploy_init/conf/cluster.yaml", "host1: [vantadmin, python_linux]\nhost2: [vantadmin]\n");
    tmp_.Write("data/deploy_init/conf/vantrel_hosts.ini",
               "[host1]\nip = 127.0.0.2\nport = 22\n\n[host2]\nip = 127.0.0.3\nport = 22\n");
    tmp_.Write("data/deploy_init/vant_env.sample.ini", "[env]\norg = 1\n");
    // These versions are what the inventory report must give back: 1.2.0 for vantadmin and 3.9.0
    // for the python package.
    MakePackage("logic", "vantadmin", "1.2.0");
    MakePackage("runtime", "python_linux", "3.9.0");

    // The hosts are stored before the worker exists, because its Ready reads the list from
    // storage_.store().
    storage_.SetHosts(tests::testing::KeyAndPasswordHosts(*hosts_));
    for (const auto& h : hosts_->Hosts()) {
      // Empty the mounted directories; replacing them would detach the hosts' mounts.
      (void)command::ExecShell("rm -rf " + h.SwitchDir() + "/* " + h.dir + "/vantrel/* " + h.dir + "/vantrel/.merx*");
    }
    worker_ = std::make_unique<SshWorker>(
        path_, reports_.Port(), logger_, storage_.store(),
        std::make_shared<InitEnv>("127.0.0.1", command::ClientOptions{hosts_->KnownHostsFile()}));
  }

  // A package as the downloader leaves it: its description, its archive, and
  // its version in the group's deps.yaml.
  void MakePackage(const std::string& group, const std::string& name, const std::string& version) {
    // The archive sits next to the description at static/<group>/<name>/<name>.tar.gz. It holds
    // bin/<name>, a small shell script, so a deployed package can be found on a host by that file.
    std::string dir = tmp_.path() + "/static/" + group + "/" + name;
    tmp_.Write("content/" + name + "/bin/" + name, "#!/bin/sh\necho " + name + "\n");
    tmp_.Write("static/" + group + "/" + name + "/package.conf.yaml",
               "service_list:\n  - {name: " + name + "-svc, port: 8000}\n");
    // versions_ keeps every package made so far in the group, so each call rewrites the whole
    // deps.yaml. std::map sorts by name, so after other 0.1 is added to logic the file reads "-
    // {name: other, version: 0.1}\n- {name: vantadmin, version: 1.2.0}\n". Calling again for a
    // package already made replaces its version.
    versions_[group][name] = version;
    std::string deps;
    for (const auto& [n, v] : versions_[group]) deps += "- {name: " + n + ", version: " + v + "}\n";
    tmp_.Write("static/" + group + "/deps.yaml", deps);
    // An ASSERT in this void helper ends only the helper. The calling test goes on, though it is
    // already marked failed.
    ASSERT_TRUE(
        command::ExecShell("tar -zcf " + dir + "/" + name + ".tar.gz -C " + tmp_.path() + "/content/" + name + " .")
            .ok());
  }
  // Gives the path on this machine where the host's file lies, so tests read and stat host files
  // directly instead of over SSH.
  std::string OnHost(size_t i, const std::string& path) const { return hosts_->Host(i).OnMachine(path); }
  static bool Exists(const std::string& p) { return command::PathExists(p); }
  // Writes a named file into the host's switch directory. The tests use names such as check-fail,
  // date-offset and fail-<package> to make that host's check or deploy fail, or to shift its
  // clock; the file's text is the message or the offset.
  void Switch(size_t host, const std::string& name, const std::string& text) {
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(hosts_->Host(host).SwitchDir() + "/" + name, text, 0644));
  }
  // Only the group and name are set; every other Package field keeps its default.
  Package Pkg(const std::string& group, const std::string& name) {
    Package p;
    p.Group = group;
    p.Name = name;
    return p;
  }

  tests::testing::TempDir tmp_;
  std::map<std::string, std::map<std::string, std::string>> versions_;  // group -> name -> version
  tests::testing::HostReports reports_;
  PathConfig path_;
  tests::testing::HostStore storage_;
  std::shared_ptr<tests::testing::RecordingLogger> logger_ = std::make_shared<tests::testing::RecordingLogger>();
  std::unique_ptr<SshWorker> worker_;
};

TEST_F(SshWorkerHostsTest, ReadySendsTheWorkerFilesOnceConnected) {
  // The work directory is created by hand so a stale file can sit in it. Ready must empty it on
  // every host before sending the worker files.
  std::filesystem::create_directories(OnHost(0, path_.RemoteMerxDir));
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(OnHost(0, path_.RemoteMerxDir + "/stale"), "x", 0644));

  ASSERT_TRUE(worker_->Ready());
  // One "hostname:address" pair per stored host, in list order, joined by commas.
  EXPECT_EQ(worker_->HostsParam(), "fake-host1:127.0.0.2,fake-host2:127.0.0.3");
  EXPECT_EQ(worker_->ServerIp(), "127.0.0.1");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(Exists(OnHost(i, path_.RemoteMerxDir + "/stale")));
    struct stat st {};
    // The worker script's owner execute bit must survive the copy to each host.
    ASSERT_EQ(::stat(OnHost(i, path_.RemoteMerxWorkerFilePath()).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the script must stay executable";
    EXPECT_TRUE(Exists(OnHost(i, path_.RemoteCheckInstallEnvFilePath())));
    EXPECT_TRUE(Exists(OnHost(i, path_.RemoteDeployInitDirPath() + "/conf/cluster.yaml")));
  }
  // Counts connections across both hosts before a second Ready, which must reuse the ones it
  // already has.
  int before = hosts_->Host(0).ConnectionCount() + hosts_->Host(1).ConnectionCount();
  ASSERT_TRUE(worker_->Ready());
  EXPECT_EQ(hosts_->Host(0).ConnectionCount() + hosts_->Host(1).ConnectionCount(), before);
}

TEST_F(SshWorkerHostsTest, VerbsRunTheScriptOnEveryHost) {
  ASSERT_TRUE(worker_->Ready());
  // init writes .merx-init.json on each host, and it lists every host, so index 1 names the second
  // host.
  ASSERT_TRUE(worker_->MerxWorkerInitEnv());
  auto init = kit::fsx::ReadFile(OnHost(1, "/usr/local/vantrel/.merx-init.json"));
  ASSERT_TRUE(init);
  EXPECT_EQ(nlohmann::json::parse(*init)["hosts"][1]["name"], "fake-host2");
  struct stat st {};
  ASSERT_EQ(::stat(OnHost(1, "/usr/local/vantrel/.merx-init.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the merx user runs the script through sudo";

  // Root-owned files under the work directory do not stop the next delivery.
  ASSERT_FALSE(worker_->RunOnAllHosts("touch " + path_.RemoteMerxDir + "/root-owned").Err);
  ASSERT_TRUE(worker_->DeliverAllClientsMerxWorkerFiles());

  for (size_t i = 0; i < 2; ++i) {
    // Both packages go to both hosts. Where each one is installed is decided by cluster.yaml at
    // deploy time, not by delivery.
    ASSERT_TRUE(worker_->DeliverPackage(hosts_->Host(i).ip, Pkg("logic", "vantadmin")));
    ASSERT_TRUE(worker_->DeliverPackage(hosts_->Host(i).ip, Pkg("runtime", "python_linux")));
  }
  // DeployOne returns per-host results plus one overall Err; the bundle deploys with its own name
  // as its tar path.
  auto init_bundle = worker_->DeployOne("deploy_init", "/usr/local/vantrel/deploy_init", "deploy_init");
  ASSERT_FALSE(init_bundle.Err) << init_bundle.Err->Text();
  // The install path holds a space, to show that it reaches the script as one argument.
  auto python =
      worker_->DeployOne("python", "/usr/local/vantrel/my python", "runtime/python_linux/python_linux.tar.gz");
  ASSERT_FALSE(python.Err) << python.Err->Text();
  EXPECT_TRUE(Exists(OnHost(0, "/usr/local/vantrel/my python/bin/python_linux")));
  EXPECT_FALSE(Exists(OnHost(1, "/usr/local/vantrel/my python"))) << "python is placed on host1 only";
  EXPECT_TRUE(Exists(OnHost(1, "/usr/local/vantrel/deploy_init/env.config")));

  auto calls = kit::fsx::ReadFile(OnHost(0, "/usr/local/vantrel/.merx-calls.log"));
  ASSERT_TRUE(calls);
  // The calls log ends with one JSON array per call. Searching back for '[' from position size - 2
  // lands on the start of the last array.
  std::string last = calls->substr(calls->rfind('[', calls->size() - 2));
  // The exact argv of the last call: the spaced path arrives whole, --server carries the reports
  // port, and --org is 12345, not the sample env file's 1.
  EXPECT_EQ(nlohmann::json::parse(last),
            nlohmann::json({"-c", "deploy_one", "--pkg", "python", "--install_path", "/usr/local/vantrel/my python",
                            "--tar_path", "runtime/python_linux/python_linux.tar.gz", "--server",
                            "127.0.0.1:" + std::to_string(reports_.Port()), "--org", "12345", "--client_ip",
                            "127.0.0.2", "--deploy_action", "deploy"}));

  // The switch on the second host makes vantadmin fail to start there with this text, so one host
  // fails and the other succeeds.
  Switch(1, "fail-vantadmin", "vantadmin 启动失败");
  // Earlier posts are dropped, so the map below sees only this deploy's reports.
  reports_.Clear();
  auto failed = worker_->DeployOne("vantadmin", "/usr/local/vantrel/vantadmin", "logic/vantadmin/vantadmin.tar.gz");
  // One failing host is enough for the overall Err, while the other host's own result has no
  // error.
  ASSERT_TRUE(failed.Err);
  EXPECT_FALSE(failed.Results.at("127.0.0.2").Err);
  // The host's output carries the failure text in red (ESC[31m ... ESC[0m), and Info keeps it as
  // is.
  EXPECT_NE(failed.Results.at("127.0.0.3").Info.find("\x1b[31mvantadmin 启动失败\x1b[0m"), std::string::npos);
  std::map<std::string, std::string> reported;
  // Keyed by the posted ip, a later post from the same host would overwrite an earlier one.
  for (const auto& [path, body] : reports_.Posts()) reported[body["ip"]] = body["status"];
  EXPECT_EQ(reported, (std::map<std::string, std::string>{{"127.0.0.2", "ok"}, {"127.0.0.3", "failed"}}));

  // The postscript action runs on the first host without error and leaves its marker file in the
  // install path.
  ASSERT_FALSE(worker_->ExecInstallStartPostscriptAction("vantadmin", "/usr/local/vantrel/vantadmin", "x")
                   .Results.at("127.0.0.2")
                   .Err);
  EXPECT_TRUE(Exists(OnHost(0, "/usr/local/vantrel/vantadmin/.merx-install_start_postscript")));

  reports_.Clear();
  // collect makes each host post its package inventory. Only the deploy_version route is counted,
  // one body per host.
  ASSERT_TRUE(worker_->TriggerGatherPkg());
  std::map<std::string, nlohmann::json> inventory;
  for (const auto& [path, body] : reports_.Posts())
    if (path == "/api/v1/deploy_version") inventory[body["ip"]] = body;
  ASSERT_EQ(inventory.size(), 2u);
  EXPECT_EQ(inventory["127.0.0.2"]["data"]["all_pkg"].size(), 2u);
  // Each with the version its group's deps.yaml gives it.
  std::map<std::string, std::string> versions;
  for (const auto& pkg : inventory["127.0.0.2"]["data"]["all_pkg"]) versions[pkg["name"]] = pkg["version"];
  EXPECT_EQ(versions, (std::map<std::string, std::string>{{"python", "3.9.0"}, {"vantadmin", "1.2.0"}}));
  EXPECT_EQ(inventory["127.0.0.2"]["data"]["vantrel_info"], "user: vantrel\npassword: test pw 1\n");
  EXPECT_EQ(inventory["127.0.0.2"]["org"], 12345);
}

TEST_F(SshWorkerHostsTest, CheckEnvClockSkewAndRedFailures) {
  // The first host's check fails with this message. The second host has a failing check too, but
  // its 120 second offset fails the clock first, so its check text is never shown.
  Switch(0, "check-fail", "磁盘分区不符合要求");
  Switch(1, "check-fail", "never shown");
  Switch(1, "date-offset", "120");
  auto install = worker_->CheckEnv(true, 1, 0);
  ASSERT_TRUE(install) << install.error().Text();
  std::map<std::string, message::Checker> by_host;
  for (const auto& c : *install) by_host[c.host()] = c;
  ASSERT_EQ(by_host.size(), 2u);
  EXPECT_FALSE(by_host["127.0.0.2"].result());
  EXPECT_EQ(by_host["127.0.0.2"].msg(), "磁盘分区不符合要求");
  EXPECT_FALSE(by_host["127.0.0.3"].result());
  // A 120 second offset against a 60 second limit. The difference is stated as 120 or 121, so only
  // the prefix up to "1" is checked.
  EXPECT_TRUE(by_host["127.0.0.3"].msg().starts_with("127.0.0.3主机时钟与服务器不同步，相差1"))
      << by_host["127.0.0.3"].msg();

  // An upgrade check reads clocks only. The first host's failing check script is not run, so only
  // the second host, with the skewed clock, fails.
  auto upgrade = worker_->CheckEnv(false, 1, 0);
  ASSERT_TRUE(upgrade);
  for (const auto& c : *upgrade) EXPECT_EQ(c.result(), c.host() == "127.0.0.2") << c.host();

  // With every switch gone, both hosts pass an install check.
  std::filesystem::remove(hosts_->Host(0).SwitchDir() + "/check-fail");
  std::filesystem::remove(hosts_->Host(1).SwitchDir() + "/date-offset");
  std::filesystem::remove(hosts_->Host(1).SwitchDir() + "/check-fail");
  auto passed = worker_->CheckEnv(true, 1, 0);
  ASSERT_TRUE(passed);
  for (const auto& c : *passed) EXPECT_TRUE(c.result()) << c.host() << ": " << c.msg();
}

// The check script's red text is the host's message at any length: a red
// segment of 50,000 characters, and one never closed on its line (no red
// segment then: the whole output).
TEST_F(SshWorkerHostsTest, CheckEnvTakesRedTextOfAnyLength) {
  const std::string longText(50000, 'x');
  // Opens red and breaks the line before any reset, so the output has no red segment closed on one
  // line.
  const std::string unclosed = "\x1b[31m" + std::string(50000, 'y') + "\nend";
  Switch(0, "check-fail", longText);
  Switch(1, "check-fail", unclosed);
  auto checked = worker_->CheckEnv(true, 1, 0);
  ASSERT_TRUE(checked) << checked.error().Text();
  std::map<std::string, message::Checker> by_host;
  for (const auto& c : *checked) by_host[c.host()] = c;
  ASSERT_EQ(by_host.size(), 2u);
  EXPECT_FALSE(by_host["127.0.0.2"].result());
  // All 50,000 characters come back, none cut.
  EXPECT_EQ(by_host["127.0.0.2"].msg(), longText);
  EXPECT_FALSE(by_host["127.0.0.3"].result());
  // With no closed red segment, the message is the host's whole output. Its last part is the
  // switch text inside red that the script adds around it.
  EXPECT_TRUE(by_host["127.0.0.3"].msg().ends_with("\x1b[31m" + unclosed + "\x1b[0m\n"))
      << by_host["127.0.0.3"].msg().substr(0, 200);
}

// A host given by name is reached like one given by address. "localhost"
// here is the test host on 127.0.0.1: like 127.0.0.1 it runs its commands on
// this machine and takes its copies through its SSH server, so its work
// directory is one that this machine and that host share.
TEST_F(SshWorkerHostsTest, AHostNamedLocalhostIsReadiedAndServed) {
  const FakeHost& local = hosts_->Host(2);
  tests::testing::TempDir work;
  // A work directory of its own on this machine, so files that localhost receives can be checked
  // here with Exists, without OnHost.
  path_.RemoteMerxDir = work.path() + "/merx";
  // One stored host named localhost, reached as root with the client key on the third host's port.
  storage_.SetHosts(std::vector{storage::SingleHostConfig{.Id = "host1",
                                                          .Ip = "localhost",
                                                          .Port = local.port,
                                                          .Username = "root",
                                                          .Auth = "keyfile",
                                                          .Password = "",
                                                          .KeyFile = hosts_->ClientKeyFile()}});
  // A worker of its own, built after path_ and the store were changed.
  SshWorker worker(path_, reports_.Port(), logger_, storage_.store(),
                   std::make_shared<InitEnv>("127.0.0.1", command::ClientOptions{hosts_->KnownHostsFile()}));
  auto ready = worker.Ready();
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(worker.ServerIp(), "127.0.0.1");
  // localhost runs its commands on this machine, so the name it reports is this machine's
  // hostname.
  EXPECT_EQ(worker.HostsParam(), command::TrimSpace(command::ExecShell("hostname").out) + ":localhost");
  EXPECT_TRUE(Exists(path_.RemoteMerxWorkerFilePath()));

  ASSERT_TRUE(worker.DeliverPackage("localhost", Pkg("logic", "vantadmin")));
  EXPECT_TRUE(Exists(path_.RemoteMerxDir + "/logic/vantadmin/vantadmin.tar.gz"));
  // {__IP__} is replaced by the host as stored, here the name localhost.
  auto run = worker.RunOnAllHosts("echo {__IP__}");
  ASSERT_FALSE(run.Err) << run.Err->Text();
  EXPECT_EQ(run.Results.at("localhost").Info, "localhost\n");
  // An upgrade check compares clocks only, and localhost shares this machine's clock.
  auto clocks = worker.CheckEnv(false, 0, 0);
  ASSERT_TRUE(clocks) << clocks.error().Text();
  ASSERT_EQ(clocks->size(), 1u);
  EXPECT_EQ(clocks->front().host(), "localhost");
  EXPECT_TRUE(clocks->front().result()) << clocks->front().msg();
}

TEST_F(SshWorkerHostsTest, DeliverPackageSkipsAnUnchangedArchive) {
  ASSERT_TRUE(worker_->Ready());
  const std::string ip = hosts_->Host(1).ip;
  const std::string remote = OnHost(1, path_.RemoteMerxDir + "/logic/vantadmin/vantadmin.tar.gz");
  // Modification time in nanoseconds. An unchanged value shows the second delivery did not write
  // the file.
  auto mtime = [&] {
    struct stat st {};
    ::stat(remote.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
  };
  ASSERT_TRUE(worker_->DeliverPackage(ip, Pkg("logic", "vantadmin")));
  ASSERT_TRUE(Exists(remote));
  EXPECT_TRUE(Exists(OnHost(1, path_.RemoteMerxDir + "/logic/vantadmin/package.conf.yaml")));
  auto first = mtime();
  ASSERT_TRUE(worker_->DeliverPackage(ip, Pkg("logic", "vantadmin")));
  EXPECT_EQ(mtime(), first);
  // The skip is logged with the package name and the host.
  EXPECT_TRUE(logger_->Has("ignore deliver, pkg:vantadmin exists in the host:" + ip));

  // The package is rebuilt with an extra file, so its archive's checksum no longer matches the
  // host's copy and the next delivery sends it.
  MakePackage("logic", "vantadmin", "1.3.0");
  tmp_.Write("content/vantadmin/extra", "changed");
  MakePackage("logic", "vantadmin", "1.3.0");
  ASSERT_TRUE(worker_->DeliverPackage(ip, Pkg("logic", "vantadmin")));
  // The host now holds exactly the local archive.
  EXPECT_EQ(*command::MD5(remote), *command::MD5(path_.StaticDir + "/logic/vantadmin/vantadmin.tar.gz"));

  // With no copy on the host, the archive is sent again.
  std::filesystem::remove(remote);
  ASSERT_TRUE(worker_->DeliverPackage(ip, Pkg("logic", "vantadmin")));
  EXPECT_TRUE(Exists(remote));
}

// The group's deps.yaml goes with its packages, also when their archives are
// unchanged; when it cannot be written on the host, the group's packages fail.
TEST_F(SshWorkerHostsTest, DeliverPackageSendsTheGroupsVersions) {
  ASSERT_TRUE(worker_->Ready());
  const std::string ip = hosts_->Host(1).ip;
  const std::string remote = OnHost(1, path_.RemoteMerxDir + "/logic/deps.yaml");
  ASSERT_TRUE(worker_->DeliverPackage(ip, Pkg("logic", "vantadmin")));
  // deps.yaml travels with the first delivery of a package from the group.
  EXPECT_EQ(kit::fsx::ReadFile(remote).value_or(""), "- {name: vantadmin, version: 1.2.0}\n");

  // A new package in the group rewrites the local deps.yaml. vantadmin's archive is unchanged and
  // skipped, yet the new deps.yaml still goes.
  MakePackage("logic", "other", "0.1");
  ASSERT_TRUE(worker_->DeliverPackage(ip, Pkg("logic", "vantadmin")));
  EXPECT_TRUE(logger_->Has("ignore deliver, pkg:vantadmin exists in the host:" + ip));
  EXPECT_EQ(kit::fsx::ReadFile(remote).value_or(""),
            "- {name: other, version: 0.1}\n- {name: vantadmin, version: 1.2.0}\n");

  std::filesystem::remove(remote);
  // A directory where deps.yaml should go makes writing it fail, so the package's delivery fails
  // with the file named in the error.
  std::filesystem::create_directories(remote + "/in-the-way");
  auto refused = worker_->DeliverPackage(ip, Pkg("logic", "vantadmin"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("deliver logic/deps.yaml: ")) << refused.error().Text();
  std::filesystem::remove_all(remote);

  // A group without the file delivers its packages all the same.
  std::filesystem::remove(path_.StaticDir + "/runtime/deps.yaml");
  // python_linux is delivered with no deps.yaml in runtime, and none appears on the host.
  EXPECT_TRUE(worker_->DeliverPackage(ip, Pkg("runtime", "python_linux")));
  EXPECT_FALSE(Exists(OnHost(1, path_.RemoteMerxDir + "/runtime/deps.yaml")));
}

TEST_F(SshWorkerHostsTest, UserWithoutSudoCannotPrepareTheHost) {
  const FakeHost& h = hosts_->Host(0);
  // A user without sudo rights on the first host. Ready cannot empty the work directory because
  // sudo asks for a terminal, so Ready fails and logs sudo's output.
  storage_.SetHosts(std::vector{storage::SingleHostConfig{.Id = "host1",
                                                          .Ip = h.ip,
                                                          .Port = h.port,
                                                          .Username = "merxnosudo",
                                                          .Auth = "keyfile",
                                                          .Password = "",
                                                          .KeyFile = hosts_->ClientKeyFile()}});
  auto ready = worker_->Ready();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(logger_->Has("rm remote merx dir error, out=sudo: a terminal is required")) << ready.error().Text();
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
