#include "internal/deliver/deploy/worker/ssh_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "internal/command/host_key.h"
#include "internal/command/local.h"
#include "tests/testing/fake_client.h"
#include "tests/testing/host_store.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy::worker {
namespace {

using tests::testing::FakeClient;
using tests::testing::FakeInitEnv;
using tests::testing::HostStore;
using tests::testing::RecordingLogger;

// A stored host on port 22 with key auth; Id is left empty.
storage::SingleHostConfig HostRecord(const std::string& ip, const std::string& user) {
  storage::SingleHostConfig h;
  h.Ip = ip;
  h.Port = 22;
  h.Username = user;
  h.Auth = "keyfile";
  h.KeyFile = "/k";
  return h;
}

// The worker script's path under /opt/merx, the RemoteMerxDir that SetUp sets; every expected verb
// line starts with it.
const std::string kScript = "/opt/merx/scripts/merx-worker.py";

class SshWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_.RemoteMerxDir = "/opt/merx";
    path_.ScriptsDir = tmp_.path() + "/scripts";
    path_.ToolsDir = tmp_.path() + "/tools";
    path_.StaticDir = tmp_.path() + "/static";
    path_.DataDir = tmp_.path() + "/data";
    path_.TimeMaxDiff = 60;
    storage_.SetHosts(std::vector{HostRecord("127.0.0.2", "root"), HostRecord("127.0.0.3", "merx")});
    for (const std::string ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) AddHost(ip);
  }

  // A host that answers "hostname" and "date +%s" and fails lines listed in fail_.
  void AddHost(const std::string& ip) {
    std::string name = "fake-host" + ip.substr(ip.size() - 1);
    env_->clients[ip] = std::make_shared<FakeClient>([this, ip, name](const std::string& line) {
      command::CmdResult r;
      if (line == "hostname")
        r.out = name + "\n";
      else if (line == "date +%s") {
        auto offset = clock_offset_.find(ip);  // read only: host tasks run at once
        // The host's clock is this machine's time plus its offset in seconds, or plus 0 for a host
        // without one.
        r.out = std::to_string(std::time(nullptr) + (offset == clock_offset_.end() ? 0 : offset->second)) + "\n";
      }
      r.exit_status = 0;
      // Any line containing the failure's part fails, whatever else it says, and its output
      // replaces the normal answer.
      if (auto it = fail_.find(ip); it != fail_.end() && line.find(it->second.part) != std::string::npos) {
        r.out = it->second.out;
        r.exit_status = it->second.exit_status;
        // A negative status marks a lost connection and carries kLost. Any other status gives the
        // usual "Process exited with status N" text.
        r.err = kit::gerr::Error(r.exit_status < 0 ? std::string(kLost)
                                                   : "Process exited with status " + std::to_string(r.exit_status));
      }
      return r;
    });
  }
  // at throws for an address without a client.
  FakeClient& Client(const std::string& ip) { return *env_->clients.at(ip); }
  // 8080 is the report port, which appears in every --server argument.
  std::unique_ptr<SshWorker> MakeWorker(PathConfig path) {
    return std::make_unique<SshWorker>(std::move(path), 8080, logger_, storage_.store(), env_);
  }
  // The recorded lines are cleared after Ready, so a test sees only what its own calls sent. A
  // failed Ready is flagged, but the worker is still returned.
  std::unique_ptr<SshWorker> ReadyWorker() {
    auto w = MakeWorker(path_);
    EXPECT_TRUE(w->Ready());
    for (auto& [ip, c] : env_->clients) c->Clear();
    return w;
  }

  tests::testing::TempDir tmp_;
  PathConfig path_;
  HostStore storage_;
  std::shared_ptr<FakeInitEnv> env_ = std::make_shared<FakeInitEnv>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // Seconds added to a host's clock, by ip.
  std::map<std::string, int64_t> clock_offset_;
  // A failing line: one with `part` in it, its output, and its exit status
  // (-1: the connection was lost under it, with kLost as the error).
  struct Failure {
    std::string part, out;
    int exit_status = 1;
  };
  // The error a lost connection carries; the tests expect it word for word in check messages.
  static constexpr std::string_view kLost = "ssh: read failed: Socket error: disconnected";
  std::map<std::string, Failure> fail_;  // by ip
};

// Before Ready, HasReady refuses with this text, and delivering worker files has no connected host
// to act on, so it succeeds.
TEST_F(SshWorkerTest, ReadyConnectsEachHostOnceAndSendsTheWorkerFiles) {
  auto w = MakeWorker(path_);
  auto not_ready = w->HasReady();
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().Text(), "please submit the installation information first");
  EXPECT_TRUE(w->DeliverAllClientsMerxWorkerFiles()) << "nothing connected: nothing to do";

  ASSERT_TRUE(w->Ready());
  EXPECT_TRUE(w->HasReady());
  EXPECT_EQ(w->HostsParam(), "fake-host2:127.0.0.2,fake-host3:127.0.0.3");
  EXPECT_EQ(w->HostsName(), (std::vector<std::string>{"fake-host2", "fake-host3"}));
  EXPECT_EQ(w->ServerIp(), "10.0.0.1");
  EXPECT_TRUE(logger_->Has("server ip: 10.0.0.1\n"));
  const std::string scripts = "scp " + path_.ScriptsDir + "/* -> /opt/merx/scripts dir";
  const std::string tools = "scp " + path_.ToolsDir + "/* -> /opt/merx/tools dir";
  // Each host first names itself. Then the work directory is removed, with sudo for merx, and the
  // scripts and tools are copied; the client records each copy as an scp line.
  EXPECT_EQ(Client("127.0.0.2").Lines(), (std::vector<std::string>{"hostname", "rm -rf /opt/merx", scripts, tools}));
  EXPECT_EQ(Client("127.0.0.3").Lines(),
            (std::vector<std::string>{"hostname", "sudo rm -rf /opt/merx", scripts, tools}));

  // Again: no connection, no command.
  ASSERT_TRUE(w->Ready());
  // Connected records every connection made: the second Ready made none, and it did not probe the
  // service address again.
  EXPECT_EQ(env_->Connected(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(Client("127.0.0.2").Lines().size(), 4u);
  EXPECT_EQ(env_->ip_probes, 1);

  // With a staged init bundle, its entries follow.
  tmp_.Write("data/deploy_init/conf/cluster.yaml", "host1: [a]\n");
  Client("127.0.0.2").Clear();
  ASSERT_TRUE(w->DeliverAllClientsMerxWorkerFiles());
  EXPECT_EQ(Client("127.0.0.2").Lines().back(), "scp " + path_.DataDir + "/deploy_init/* -> /opt/merx/deploy_init dir");
}

TEST_F(SshWorkerTest, ReadyFollowsAChangedHostList) {
  auto w = ReadyWorker();
  storage_.SetHosts(std::vector{HostRecord("127.0.0.4", "root"), HostRecord("127.0.0.2", "root")});
  ASSERT_TRUE(w->Ready());
  EXPECT_EQ(env_->Connected(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  EXPECT_EQ(w->HostsParam(), "fake-host4:127.0.0.4,fake-host2:127.0.0.2");
  // The kept host is only asked its name again, to rebuild HostsParam.
  EXPECT_EQ(Client("127.0.0.2").Lines(), (std::vector<std::string>{"hostname"})) << "kept host gets no new files";

  auto run = w->RunOnAllHosts("true");
  EXPECT_FALSE(run.Err);
  // RunOnAllHosts covers exactly the stored list: two results, and nothing runs on the dropped
  // host.
  EXPECT_EQ(run.Results.size(), 2u);
  EXPECT_TRUE(run.Results.count("127.0.0.4"));
  EXPECT_TRUE(Client("127.0.0.3").Lines().empty());
}

// The hosts report to the address the service has on their network, taken
// from the first host of the list: a new list may lie on another network, and
// the same hosts in another order may start with another one.
TEST_F(SshWorkerTest, TheServiceAddressFollowsEachNewHostList) {
  env_->server_ips = {{"127.0.0.2", "10.0.0.1"}, {"127.0.0.3", "10.0.0.1"}, {"127.0.0.4", "192.168.7.1"}};
  auto w = ReadyWorker();
  // Each step gives the hosts, the expected service address, the expected HostsParam and the
  // running probe count.
  struct Step {
    std::vector<std::string> ips;
    std::string server, params;
    int probes;  // in all, so far
  } steps[] = {
      {{"127.0.0.2", "127.0.0.3"}, "10.0.0.1", "fake-host2:127.0.0.2,fake-host3:127.0.0.3", 1},  // unchanged
      {{"127.0.0.4"}, "192.168.7.1", "fake-host4:127.0.0.4", 2},
      {{"127.0.0.2", "127.0.0.4"}, "10.0.0.1", "fake-host2:127.0.0.2,fake-host4:127.0.0.4", 3},
      {{"127.0.0.4", "127.0.0.2"}, "192.168.7.1", "fake-host4:127.0.0.4,fake-host2:127.0.0.2", 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.params);
    std::vector<storage::SingleHostConfig> hosts;
    for (const auto& ip : step.ips) hosts.push_back(HostRecord(ip, "root"));
    storage_.SetHosts(hosts);
    ASSERT_TRUE(w->Ready());
    EXPECT_EQ(env_->ip_probes, step.probes);
    EXPECT_EQ(w->ServerIp(), step.server);
    EXPECT_EQ(w->HostsParam(), step.params);
    for (auto& [ip, c] : env_->clients) c->Clear();
    // collect goes to every host with the new address in --server; the first host's line is the
    // one checked.
    ASSERT_TRUE(w->TriggerGatherPkg());
    EXPECT_EQ(Client(step.ips.front()).Lines(),
              std::vector<std::string>{kScript + " -c collect --server " + step.server +
                                       ":8080 --org 12345 --client_ip " + step.ips.front()});
  }
  EXPECT_TRUE(logger_->Has("server ip: 192.168.7.1\n"));

  // An IPv6 address of the service is bracketed in --server.
  env_->server_ips["127.0.0.3"] = "fd00::5";
  storage_.SetHosts(std::vector{HostRecord("127.0.0.3", "root")});
  ASSERT_TRUE(w->Ready());
  Client("127.0.0.3").Clear();
  ASSERT_TRUE(w->TriggerGatherPkg());
  EXPECT_EQ(
      Client("127.0.0.3").Lines(),
      std::vector<std::string>{kScript + " -c collect --server '[fd00::5]:8080' --org 12345 --client_ip 127.0.0.3"});
}

TEST_F(SshWorkerTest, ReadyFailures) {
  // An empty stored list fails at once.
  storage_.SetHosts(std::vector<storage::SingleHostConfig>{});
  auto w = MakeWorker(path_);
  auto empty = w->Ready();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Text().find("host list is empty"), std::string::npos);

  storage_.SetHosts(std::vector{HostRecord("127.0.0.2", "root"), HostRecord("127.0.0.9", "root")});
  auto unreachable = w->Ready();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Text(), "ssh: connect to 127.0.0.9 failed");
  EXPECT_FALSE(w->HasReady());
  storage_.SetHosts(std::vector{HostRecord("127.0.0.2", "root")});
  ASSERT_TRUE(w->Ready());
  EXPECT_EQ(env_->Connected(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"})) << "a failed Ready starts over";

  Client("127.0.0.2").Clear();
  // Work directories that Ready must refuse before removing anything: empty, the root, the vantrel
  // directory, a doubled slash, and names rm would take as options.
  struct Bad {
    std::string dir, why;
  } bads[] = {{"", "refusing to remove"},
              {"/", "refusing to remove"},
              {"/usr/local/vantrel/", "refusing to remove"},
              {"//", "refusing to remove"},
              {"-rf", "would read it as an option"},
              {"--version/merx", "would read it as an option"}};
  for (const Bad& bad : bads) {
    PathConfig p = path_;
    p.RemoteMerxDir = bad.dir;
    auto refused = MakeWorker(p)->Ready();
    ASSERT_FALSE(refused) << bad.dir;
    EXPECT_NE(refused.error().Text().find(bad.why), std::string::npos) << refused.error().Text();
  }
  // None of the refused directories reached a host as an rm line.
  for (const auto& line : Client("127.0.0.2").Lines()) EXPECT_FALSE(line.starts_with("rm")) << line;
}

// All hosts are connected at once: when the first host that fails has an
// unknown key, one refusal names every host whose key is unknown, so that a
// user adds them all before the next try.
TEST_F(SshWorkerTest, ReadyNamesEveryHostWhoseKeyIsUnknownInOneRefusal) {
  const std::string file = env_->known_hosts;
  // Builds the exact refusal UnknownHostKeys gives for one host with no entry in the env's known
  // hosts file.
  auto unknown = [&](const std::string& ip) { return command::UnknownHostKeys({{ip, 22}}, file); };
  // A failure that is not about host keys.
  const kit::gerr::Error denied("ssh: unable to authenticate root on 127.0.0.3:22, attempted methods [publickey]");
  struct Case {
    std::string name;
    std::map<std::string, kit::gerr::Error> refusals;
    std::string error;
  } cases[] = {
      {"one unknown", {{"127.0.0.3", unknown("127.0.0.3")}}, unknown("127.0.0.3").Text()},
      {"three unknown among other failures",
       {{"127.0.0.3", unknown("127.0.0.3")},
        {"127.0.0.4", denied},
        {"127.0.0.5", unknown("127.0.0.5")},
        {"127.0.0.6", unknown("127.0.0.6")}},
       "ssh: host keys of 127.0.0.3:22, 127.0.0.5:22 and 127.0.0.6:22 are unknown: no entry in " + file +
           "; connection refused. Add the hosts' keys after checking their fingerprints (ssh-keyscan -p 22 127.0.0.3 "
           "127.0.0.5 127.0.0.6 >> " +
           file + ")"},
      {"another failure first", {{"127.0.0.2", denied}, {"127.0.0.3", unknown("127.0.0.3")}}, denied.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<storage::SingleHostConfig> hosts;
    for (const std::string ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
      hosts.push_back(HostRecord(ip, "root"));
      AddHost(ip);
    }
    storage_.SetHosts(hosts);
    // Hosts named in refusals fail to connect with the given error; the rest connect.
    env_->refusals = c.refusals;
    auto refused = MakeWorker(path_)->Ready();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.error);
  }
}

TEST_F(SshWorkerTest, ReadyAndTheWorkerFilesReachEveryHostAtOnce) {
  // Each host answers "hostname" and "rm -rf" only once every host has asked
  // (or after 5 s): hosts readied one after another would each wait it out.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> arrived;  // by step
  std::vector<std::string> late;       // steps a host gave up waiting at
  const std::vector<std::string> ips = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const std::string& ip : ips) {
    env_->clients[ip] = std::make_shared<FakeClient>([&, ip](const std::string& line) {
      command::CmdResult r;
      // Only hostname and "rm -rf" lines wait; every other line answers at once with an empty
      // result.
      const std::string step = line == "hostname" ? "hostname" : line.starts_with("rm -rf") ? "rm" : "";
      if (step.empty()) return r;
      if (step == "hostname") r.out = "h" + ip + "\n";
      std::unique_lock lock(mu);
      ++arrived[step];
      cv.notify_all();
      // Each host waits until its step's count is a multiple of three, so the hosts meet in groups
      // of three. The second round of rm, sent by DeliverAllClientsMerxWorkerFiles, meets at six.
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived[step] % 3 == 0; })) late.push_back(step);
      return r;
    });
  }
  storage_.SetHosts(
      std::vector{HostRecord("127.0.0.2", "root"), HostRecord("127.0.0.3", "root"), HostRecord("127.0.0.4", "root")});
  auto w = MakeWorker(path_);
  ASSERT_TRUE(w->Ready());
  EXPECT_EQ(w->HostsParam(), "h127.0.0.2:127.0.0.2,h127.0.0.3:127.0.0.3,h127.0.0.4:127.0.0.4") << "in list order";
  ASSERT_TRUE(w->DeliverAllClientsMerxWorkerFiles());
  {
    std::lock_guard lock(mu);
    // Three removals come from Ready and three more from DeliverAllClientsMerxWorkerFiles, which
    // clears the work directory again.
    EXPECT_EQ(arrived["rm"], 6);
    EXPECT_TRUE(late.empty()) << late.size() << " waits ran out, the first at " << late.front();
  }

  // Of several failing hosts, the first in list order is told.
  AddHost("127.0.0.2");
  storage_.SetHosts(
      std::vector{HostRecord("127.0.0.2", "root"), HostRecord("127.0.0.9", "root"), HostRecord("127.0.0.8", "root")});
  auto failing = MakeWorker(path_)->Ready();
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "ssh: connect to 127.0.0.9 failed");
}

TEST_F(SshWorkerTest, VerbCommandLines) {
  auto w = ReadyWorker();
  const std::string deploy_tail = " --server 10.0.0.1:8080 --org 12345 --client_ip ";
  // Arguments are single-quoted only when they need it, and a single quote inside becomes '\'', so
  // a'b is sent as 'a'\''b'.
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string line;  // for host 127.0.0.2 (root); "{IP}" stands for the host's IP
  } cases[] = {
      {"init", [&] { return w->MerxWorkerInitEnv().has_value(); },
       kScript + " -c init --org 12345 --hosts fake-host2:127.0.0.2,fake-host3:127.0.0.3"},
      {"update_env", [&] { return w->MerxWorkerUpdateEnv().has_value(); },
       kScript + " -c update_env --hosts fake-host2:127.0.0.2,fake-host3:127.0.0.3"},
      {"deploy",
       [&] {
         // DeployOne returns per-host results with an overall Err rather than a Result, hence the
         // negation.
         return !w->DeployOne("python", "/usr/local/vantrel/python", "runtime/python_linux/python_linux.tar.gz").Err;
       },
       kScript +
           " -c deploy_one --pkg python --install_path /usr/local/vantrel/python --tar_path "
           "runtime/python_linux/python_linux.tar.gz" +
           deploy_tail + "{IP} --deploy_action deploy"},
      {"install postscript",
       [&] { return !w->ExecInstallStartPostscriptAction("vantadmin", "/opt/my dir", "deploy_init").Err; },
       kScript + " -c deploy_one --pkg vantadmin --install_path '/opt/my dir' --tar_path deploy_init" + deploy_tail +
           "{IP} --deploy_action install_start_postscript"},
      {"update postscript", [&] { return !w->ExecUpdateStartPostscriptAction("a'b", "/p", "g/a'b/a'b.tar.gz").Err; },
       kScript + " -c deploy_one --pkg 'a'\\''b' --install_path /p --tar_path 'g/a'\\''b/a'\\''b.tar.gz'" +
           deploy_tail + "{IP} --deploy_action update_start_postscript"},
      {"collect", [&] { return w->TriggerGatherPkg().has_value(); },
       kScript + " -c collect --server 10.0.0.1:8080 --org 12345 --client_ip {IP}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [ip, client] : env_->clients) client->Clear();
    ASSERT_TRUE(c.call());
    for (const std::string ip : {"127.0.0.2", "127.0.0.3"}) {
      std::string want = c.line;
      // Only the first {IP} is replaced; each expected line has at most one.
      if (auto at = want.find("{IP}"); at != std::string::npos) want.replace(at, 4, ip);
      if (ip == "127.0.0.3") want = "sudo " + want;
      EXPECT_EQ(Client(ip).Lines(), std::vector<std::string>{want}) << ip;
    }
  }
  // "sudo" is never doubled.
  for (auto& [ip, client] : env_->clients) client->Clear();
  // Surrounding spaces and the newline are trimmed, and a command that already starts with sudo is
  // sent without a second one.
  w->RunOnAllHosts("  sudo systemctl restart x \n");
  EXPECT_EQ(Client("127.0.0.3").Lines(), std::vector<std::string>{"sudo systemctl restart x"});
}

// A host string that is not an address never reaches a command line, even
// where the placeholder stands inside a value quoted by the caller.
TEST_F(SshWorkerTest, OnlyAnAddressReplacesTheIpPlaceholder) {
  // A stored host string holding a quote and a command substitution.
  const std::string hostile = "10.0.0.9' $(touch /tmp/x) '";
  storage_.AddHost(HostRecord(hostile, "root"));
  AddHost(hostile);
  auto w = ReadyWorker();
  // The placeholder appears both inside quotes and bare. The run fails before any host, the two
  // valid ones included, gets a line.
  auto run = w->RunOnAllHosts("echo '{__IP__}' --client_ip {__IP__}");
  ASSERT_TRUE(run.Err);
  EXPECT_NE(run.Err->Text().find("is not an address"), std::string::npos) << run.Err->Text();
  for (auto& [ip, client] : env_->clients) EXPECT_TRUE(client->Lines().empty()) << ip;
}

// A name with a NUL byte (JSON "\u0000") fails the step before any host runs it.
TEST_F(SshWorkerTest, ANameWithNulRunsNowhere) {
  auto w = ReadyWorker();
  // Eight bytes: python, a NUL and x; the explicit length keeps the NUL in the string.
  auto run = w->DeployOne(std::string("python\0x", 8), "/usr/local/vantrel/python", "runtime/python.tar.gz");
  ASSERT_TRUE(run.Err);
  EXPECT_NE(run.Err->Text().find("NUL"), std::string::npos) << run.Err->Text();
  for (auto& [ip, client] : env_->clients) EXPECT_TRUE(client->Lines().empty()) << ip;
}

TEST_F(SshWorkerTest, RunErrorsAreCollectedPerHost) {
  auto w = ReadyWorker();
  fail_["127.0.0.3"] = {"-c collect", "\x1b[31mpost failed\x1b[0m\n"};
  auto run = w->RunOnAllHosts(kScript + " -c collect");
  // Err is set while each host keeps its own result.
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.Results.size(), 2u);
  EXPECT_FALSE(run.Results.at("127.0.0.2").Err);
  EXPECT_EQ(run.Results.at("127.0.0.3").Info, "\x1b[31mpost failed\x1b[0m\n");
  EXPECT_EQ(run.Results.at("127.0.0.3").Host, "127.0.0.3");
  EXPECT_TRUE(
      logger_->Has("installIp:(127.0.0.3)\n, cmd:(sudo " + kScript + " -c collect)\n, stdout:(\x1b[31mpost failed"));

  auto gather = w->TriggerGatherPkg();
  ASSERT_FALSE(gather);
  // The gather error joins the failing host's output and its error text.
  EXPECT_EQ(gather.error().Text(), "out:\x1b[31mpost failed\x1b[0m\n, err:Process exited with status 1");

  // A connected host missing from the stored list fails the run before any host starts.
  storage_.SetHosts(std::vector{HostRecord("127.0.0.2", "root")});
  for (auto& [ip, client] : env_->clients) client->Clear();
  auto missing = w->RunOnAllHosts("true");
  ASSERT_TRUE(missing.Err);
  // The error carries an internal code prefix, and no host ran the command.
  EXPECT_EQ(missing.Err->Text(), "[100011]ERR_INTERNAL: host 127.0.0.3 not found");
  EXPECT_TRUE(Client("127.0.0.2").Lines().empty());
}

TEST_F(SshWorkerTest, CheckEnvClocksAndCheckScript) {
  auto w = ReadyWorker();
  // The install check runs through a login bash with the two limits CheckEnv was given.
  const std::string check = "/bin/bash -l -c '/opt/merx/tools/check_install_env.sh 1024 50'";
  // With a 60 second limit, -60 and 59 stay within it even after a one second tick, while plus and
  // minus 62 fail. The check script is skipped on a host whose clock failed, and an upgrade never
  // runs it.
  struct Case {
    std::string name;
    int64_t offset2, offset3;
    bool install;
    bool ok2, ok3;
    std::string msg2, msg3;
    bool script2, script3;  // whether the check script ran
  } cases[] = {
      {"within the limit", -60, 59, true, true, true, "", "", true, true},
      {"past the limit", 62, -62, true, false, false, "", "", false, false},
      {"upgrade checks the clock only", 0, 0, false, true, true, "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_offset_["127.0.0.2"] = c.offset2;
    clock_offset_["127.0.0.3"] = c.offset3;
    for (auto& [ip, client] : env_->clients) client->Clear();
    auto got = w->CheckEnv(c.install, 1024, 50);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    for (const auto& checker : *got) {
      bool first = checker.host() == "127.0.0.2";
      int64_t offset = first ? c.offset2 : c.offset3;
      EXPECT_EQ(checker.result(), first ? c.ok2 : c.ok3) << checker.host();
      if (!checker.result()) {
        // The host's clock is read after the service's and may have ticked
        // once since: the difference is the offset or one second more.
        std::string a = checker.host() + "主机时钟与服务器不同步，相差" + std::to_string(std::abs(offset)) + "秒";
        std::string b = checker.host() + "主机时钟与服务器不同步，相差" + std::to_string(std::abs(offset + 1)) + "秒";
        EXPECT_TRUE(checker.msg() == a || checker.msg() == b) << checker.msg();
      }
      auto lines = Client(checker.host()).Lines();
      bool ran = std::find(lines.begin(), lines.end(), check) != lines.end();
      EXPECT_EQ(ran, first ? c.script2 : c.script3) << checker.host();
    }
  }

  // Clocks agree again, so only the check script can fail below.
  clock_offset_.clear();
  // A failed check says why: its red text, else its output; what cut it
  // short follows; a silent failure names its exit status.
  const struct {
    std::string name;
    Failure failure;
    std::string msg;
  } failures[] = {
      {"red text",
       {"check_install_env", "\x1b[32mok\x1b[0m\n\x1b[31m内存不足\x1b[0m\n\x1b[31m缺少命令: scp\x1b[0m\n"},
       "内存不足\n缺少命令: scp"},
      {"no output", {"check_install_env", ""}, "exit status 1 without output"},
      {"connection lost after some output",
       {"check_install_env", "checking memory\n", -1},
       "checking memory\n" + std::string(kLost)},
      {"connection lost before any output", {"check_install_env", "", -1}, std::string(kLost)},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    fail_["127.0.0.3"] = f.failure;
    auto failed = w->CheckEnv(true, 1024, 50);
    ASSERT_TRUE(failed);
    for (const auto& checker : *failed) {
      if (checker.host() == "127.0.0.3") {
        EXPECT_FALSE(checker.result());
        EXPECT_EQ(checker.msg(), f.msg);
      } else {
        EXPECT_TRUE(checker.result());
      }
    }
  }
  // The failure is logged with the exit status text and the output.
  EXPECT_TRUE(logger_->Has("check install env in 127.0.0.3 fail: Process exited with status 1, out: "));

  // A failing date answer on one host fails CheckEnv as a whole rather than one checker.
  fail_["127.0.0.2"] = {"date +%s", "date: broken\n"};
  EXPECT_FALSE(w->CheckEnv(false, 0, 0));
}

TEST_F(SshWorkerTest, CheckEnvReadiesTheWorkerAndRefusesBadClocks) {
  auto w = MakeWorker(path_);
  // The date answer is not a number; any other line returns an empty result with status 0.
  env_->clients["127.0.0.2"] = std::make_shared<FakeClient>([](const std::string& line) {
    command::CmdResult r;
    if (line == "hostname") r.out = "h\n";
    if (line == "date +%s") r.out = "12x\n";
    return r;
  });
  // CheckEnv readies the worker itself, and the worker stays ready though the clock answer is
  // refused.
  auto got = w->CheckEnv(false, 0, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "127.0.0.2 answered \"date +%s\" with \"12x\", not a number of seconds");
  EXPECT_TRUE(w->HasReady());
}

// A red segment opens with ESC[31m and ends at the first ESC[0m, with no \n or \r between them.
// All segments are joined by newlines; without any, the whole output returns unchanged. An inner
// ESC[31m stays in the text, as in "a\x1b[31mb". Opens cut off by a line break do not count, so
// only "shut" is taken.
TEST(CheckFailureMessageTest, Table) {
  const std::string longText(50000, 'x');
  const std::string unclosed = "\x1b[31m" + std::string(50000, 'y') + "\nmore\x1b[0m\n";
  struct Case {
    std::string out, want;
  } cases[] = {
      {"plain failure\n", "plain failure\n"},
      {"", ""},
      {"a \x1b[31mone\x1b[0m b", "one"},
      {"\x1b[31mone\x1b[0m\n\x1b[32mgreen\x1b[0m\n\x1b[31mtwo\x1b[0m\n", "one\ntwo"},
      {"\x1b[31mone\x1b[0m and \x1b[31mtwo\x1b[0m on one line", "one\ntwo"},
      {"\x1b[31mnot\nclosed on its line\x1b[0m\n", "\x1b[31mnot\nclosed on its line\x1b[0m\n"},
      {"\x1b[31mnot\rclosed on its line\x1b[0m\n", "\x1b[31mnot\rclosed on its line\x1b[0m\n"},
      {"\x1b[31mopen \x1b[31mstill open\n\x1b[31mshut\x1b[0m\n", "shut"},
      {"\x1b[31ma\x1b[31mb\x1b[0m\x1b[0m", "a\x1b[31mb"},
      {"\x1b[31m\x1b[0m", ""},
      {"\x1b[31m\x1b[0", "\x1b[31m\x1b[0"},
      // Whatever length a host prints.
      {"\x1b[31m" + longText + "\x1b[0m\n", longText},
      {unclosed, unclosed},
      {"\x1b[31m" + longText + "\x1b[0m" + unclosed, longText},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckFailureMessage(c.out), c.want) << c.out.substr(0, 80);
}

// The host's copy is checked first, and the directory is copied only when the host's MD5 differs:
// an empty sum and 0123 lead to a copy, the matching sum does not.
TEST_F(SshWorkerTest, DeliverPackageSkipsAnArchiveTheHostHas) {
  auto w = ReadyWorker();
  tmp_.Write("static/logic/vantadmin/vantadmin.tar.gz", "archive");
  std::string sum = *command::MD5(path_.StaticDir + "/logic/vantadmin/vantadmin.tar.gz");
  Package pkg;
  pkg.Name = "vantadmin";
  pkg.Group = "logic";
  const std::string copy = "scp " + path_.StaticDir + "/logic/vantadmin -> /opt/merx/logic dir";

  for (std::string remote : {std::string(""), std::string("0123"), sum}) {
    SCOPED_TRACE(remote);
    Client("127.0.0.3").Clear();
    Client("127.0.0.3").SetRemoteMD5(remote);
    ASSERT_TRUE(w->DeliverPackage("127.0.0.3", pkg));
    auto lines = Client("127.0.0.3").Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "md5 /opt/merx/logic/vantadmin/vantadmin.tar.gz");
    bool copied = lines.back() == copy;
    EXPECT_EQ(copied, remote != sum);
  }
  EXPECT_TRUE(logger_->Has("ignore deliver, pkg:vantadmin exists in the host:127.0.0.3"));

  // An address without a connection.
  auto unknown = w->DeliverPackage("127.0.0.7", pkg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "host not found in sshClients");

  // A package without a local archive fails, logging the path whose checksum failed.
  pkg.Name = "missing";
  EXPECT_FALSE(w->DeliverPackage("127.0.0.3", pkg));
  EXPECT_TRUE(logger_->Has("md5sum fail:" + path_.StaticDir + "/logic/missing/missing.tar.gz"));
}

// Each group's deps.yaml goes once, ahead of the group's first package and
// whatever the host holds; a group without one sends none.
TEST_F(SshWorkerTest, DeliverPackagesSendsEachGroupsVersionsOnce) {
  auto w = ReadyWorker();
  std::vector<PackagePtr> pkgs;
  for (const auto& [group, name] :
       std::vector<std::pair<std::string, std::string>>{{"logic", "a"}, {"runtime", "c"}, {"logic", "b"}}) {
    tmp_.Write("static/" + group + "/" + name + "/" + name + ".tar.gz", name);
    auto pkg = std::make_shared<Package>();
    pkg->Group = group;
    pkg->Name = name;
    pkgs.push_back(pkg);
  }
  // Only logic has a deps.yaml.
  tmp_.Write("static/logic/deps.yaml", "- {name: a, version: 1.0.0}\n- {name: b, version: 2.0.0}\n");
  // The host already holds a's archive.
  Client("127.0.0.2").SetRemoteMD5(*command::MD5(path_.StaticDir + "/logic/a/a.tar.gz"));
  std::vector<std::string> ended;
  // DeliverReport takes a start callback, here null, and an end callback called once per package.
  w->DeliverPackages("127.0.0.2", pkgs,
                     DeliverReport{nullptr, [&](const PackagePtr& pkg, const kit::gerr::Result<void>& r) {
                                     ended.push_back(pkg->Name + (r ? " ok" : " " + r.error().Text()));
                                   }});
  EXPECT_EQ(ended, (std::vector<std::string>{"a ok", "c ok", "b ok"}));
  const std::string s = path_.StaticDir;
  // logic's deps.yaml goes once, ahead of a's checksum, even though a is skipped. runtime sends
  // none, and b sends no second copy.
  EXPECT_EQ(Client("127.0.0.2").Lines(), (std::vector<std::string>{
                                             "scp " + s + "/logic/deps.yaml -> /opt/merx/logic dir",
                                             "md5 /opt/merx/logic/a/a.tar.gz",  // the same archive: not sent
                                             "md5 /opt/merx/runtime/c/c.tar.gz",
                                             "scp " + s + "/runtime/c -> /opt/merx/runtime dir",
                                             "md5 /opt/merx/logic/b/b.tar.gz",
                                             "scp " + s + "/logic/b -> /opt/merx/logic dir",
                                         }));
}

// Every package is told about in list order, started before ended, also one
// whose archive is missing: it fails without a copy, and its group's deps.yaml
// goes ahead of the group's first package that is copied.
TEST_F(SshWorkerTest, DeliverPackagesReportsEveryPackageInListOrder) {
  auto w = ReadyWorker();
  std::vector<PackagePtr> pkgs;
  for (const auto& [group, name] : std::vector<std::pair<std::string, std::string>>{
           {"logic", "gone1"}, {"logic", "a"}, {"runtime", "gone2"}, {"runtime", "b"}, {"logic", "gone3"}}) {
    // The gone packages have no local archive.
    if (!name.starts_with("gone")) tmp_.Write("static/" + group + "/" + name + "/" + name + ".tar.gz", name);
    auto pkg = std::make_shared<Package>();
    pkg->Group = group;
    pkg->Name = name;
    pkgs.push_back(pkg);
  }
  tmp_.Write("static/logic/deps.yaml", "- {name: a, version: 1.0.0}\n");
  std::vector<std::string> told;
  w->DeliverPackages("127.0.0.2", pkgs,
                     DeliverReport{[&](const PackagePtr& pkg) { told.push_back("started " + pkg->Name); },
                                   [&](const PackagePtr& pkg, const kit::gerr::Result<void>& r) {
                                     told.push_back("ended " + pkg->Name + (r ? " ok" : " failed"));
                                   }});
  EXPECT_EQ(told, (std::vector<std::string>{"started gone1", "ended gone1 failed", "started a", "ended a ok",
                                            "started gone2", "ended gone2 failed", "started b", "ended b ok",
                                            "started gone3", "ended gone3 failed"}));
  const std::string s = path_.StaticDir;
  // A missing archive produces no md5 line, because the local checksum fails first. logic's
  // deps.yaml goes just before a, not before gone1.
  EXPECT_EQ(Client("127.0.0.2").Lines(), (std::vector<std::string>{
                                             "scp " + s + "/logic/deps.yaml -> /opt/merx/logic dir",
                                             "md5 /opt/merx/logic/a/a.tar.gz",
                                             "scp " + s + "/logic/a -> /opt/merx/logic dir",
                                             "md5 /opt/merx/runtime/b/b.tar.gz",
                                             "scp " + s + "/runtime/b -> /opt/merx/runtime dir",
                                         }));
  for (const std::string name : {"gone1", "gone2", "gone3"}) {
    std::string group = name == "gone2" ? "runtime" : "logic";
    EXPECT_TRUE(logger_->Has("md5sum fail:" + s + "/" + group + "/" + name + "/" + name + ".tar.gz")) << name;
  }

  // A host without a connection: every package fails, none is copied.
  told.clear();
  w->DeliverPackages("127.0.0.9", {pkgs[1], pkgs[3]},
                     DeliverReport{[&](const PackagePtr& pkg) { told.push_back("started " + pkg->Name); },
                                   [&](const PackagePtr& pkg, const kit::gerr::Result<void>& r) {
                                     told.push_back("ended " + pkg->Name + (r ? " ok" : " " + r.error().Text()));
                                   }});
  EXPECT_EQ(told, (std::vector<std::string>{"started a", "ended a host not found in sshClients", "started b",
                                            "ended b host not found in sshClients"}));
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
