// The road end to end, through merixd's HTTP API only, over the real parts:
// the sample repository server, three namespace test hosts running the worker
// script, and merixd (and kestrav) installed from this build tree. Each test
// is one flow; CTest prints one line per flow with its time.

// g++ 12 reports a dangling pointer inside yaml-cpp's node lookups, a known
// false positive of its headers.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kit/fsx/fsx.h"
#include "kit/path/path.h"
#include "tests/testing/wait.h"
#include "tools/common/loopback.h"
#include "tools/common/merixd_process.h"
#include "tools/repository/samples.h"
#include "tools/road/environment.h"
#include "tools/road/road.h"

namespace tools::road {
namespace {

namespace fs = std::filesystem;
using tools::common::MerixdProcess;
using tools::common::UnusedLoopbackPort;
using tools::hosts::FakeHost;

std::string MakeTempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

std::string Read(const std::string& path) {
  auto text = kit::fsx::ReadFile(path);
  return text ? *text : "";
}

Json ReadJson(const std::string& path) {
  Json j = Json::parse(Read(path), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// The hosts' component names of the repository's package names.
std::string ComponentName(const std::string& package) {
  if (package == "python_linux") return "python";
  if (package == "console-private") return "console";
  return package;
}

// Where the staged init bundle (on every host after deploy_init) places each
// component: host IP -> component names, from its cluster.yaml and
// vantrel_hosts.ini.
std::map<std::string, std::set<std::string>> StagedPlacement(const FakeHost& host) {
  const std::string conf = host.OnMachine("/usr/local/vantrel/deploy_init/conf");
  std::map<std::string, std::string> ip_of;  // host id -> ip
  std::istringstream ini(Read(conf + "/vantrel_hosts.ini"));
  std::string section;
  for (std::string line; std::getline(ini, line);) {
    if (line.starts_with("[") && line.find(']') != std::string::npos) {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t\""));
      s.erase(s.find_last_not_of(" \t\"\r") + 1);
      return s;
    };
    if (trim(key) == "ip") ip_of[section] = trim(value);
  }
  std::map<std::string, std::set<std::string>> out;
  YAML::Node layout = YAML::LoadFile(conf + "/cluster.yaml");
  for (auto it = layout.begin(); it != layout.end(); ++it) {
    const std::string id = it->first.as<std::string>();
    for (const auto& name : it->second)
      out[ip_of.count(id) ? ip_of[id] : id].insert(ComponentName(name.as<std::string>()));
  }
  return out;
}

// Installed components on a host, as its worker script keeps them:
// component -> manifest (name, install_path, version).
std::map<std::string, Json> Installed(const FakeHost& host) {
  std::map<std::string, Json> out;
  Json paths = ReadJson(host.OnMachine("/usr/local/vantrel/.merx-installed.json"));
  if (!paths.is_object()) return out;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    out[it.key()] = ReadJson(host.OnMachine(it.value().get<std::string>() + "/.merx-manifest.json"));
  }
  return out;
}

// Every regular file below the given directories with its size and
// modification time, to show that a refused call changed nothing.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& dirs) {
  std::map<std::string, std::string> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      // Logs are written by every call; they are not state.
      if (path.find("/logs/") != std::string::npos || path.ends_with("/logs") ||
          path.find("/road/") != std::string::npos || path.ends_with(".log") || path.ends_with(".out")) {
        continue;
      }
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      // A directory changes with its entries, which are compared themselves.
      if (S_ISDIR(st.st_mode)) {
        out[path] = "dir " + std::to_string(st.st_mode);
        continue;
      }
      out[it->path().string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
  }
  return out;
}

// The entries added, removed or changed between two snapshots, one a line;
// empty when nothing changed.
std::string Changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [path, state] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out += "removed " + path + "\n";
    else if (it->second != state)
      out += "changed " + path + " " + state + " -> " + it->second + "\n";
  }
  for (const auto& [path, state] : after) {
    if (!before.contains(path)) out += "added " + path + "\n";
  }
  return out;
}

// The inode and change time of a file: a file written again shows a new one.
std::string Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string FindFile(const std::string& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name && it->path().string().find("/road/") == std::string::npos) {
      return it->path().string();
    }
  }
  return "";
}

// A gzip tar with the given entries (name -> content; a name ending in "/"
// is a directory).
void WriteTarGz(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << name;
    if (!dir) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

int RunShell(const std::string& command, std::string* output = nullptr) {
  std::string line = command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (output) *output = out;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::set<std::string> Archives(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(".tar.gz")) out.insert(e.path().string());
  }
  return out;
}

// A sample release of the same package at another version.
tools::repository::SamplePackage Release(const std::string& name, const std::string& version) {
  for (const auto& p : tools::repository::SamplePackages()) {
    if (p.name == name) {
      auto copy = p;
      copy.version = version;
      return copy;
    }
  }
  return {};
}

// Passes on success; on failure carries the step's text (the reply and why).
template <class T>
::testing::AssertionResult Ok(const kit::gerr::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

class RoadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI")) FAIL() << "the road's flows need root for the namespace test hosts";
      GTEST_SKIP() << "NOT RUN: the road's flows need root for the namespace test hosts";
    }
    started_ = std::chrono::steady_clock::now();
    root_ = NewRoot();
    ASSERT_FALSE(root_.empty());
    auto env = Environment::Start({.root = root_, .work_dir = ""});
    ASSERT_TRUE(env) << env.error().Text();
    env_ = std::move(*env);
  }

  void TearDown() override {
    if (env_ && HasFailure() && env_->Merixd()) std::cout << env_->Merixd()->LogTail(40) << std::endl;
    if (HasFailure()) {
      for (const auto& other : others_) std::cout << other->LogTail(40) << std::endl;
    }
    others_.clear();
    env_.reset();
    std::error_code ec;
    for (const auto& dir : temp_dirs_) fs::remove_all(dir, ec);
    if (root_.empty()) return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::printf("flow %s: %.1f s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(), seconds);
  }

  // A fresh install root of this build tree.
  std::string NewRoot() {
    std::string root = MakeTempDir("road-root");
    if (root.empty()) return "";
    temp_dirs_.push_back(root);
    if (auto r = InstallInto(root); !r) {
      ADD_FAILURE() << r.error().Text();
      return "";
    }
    if (!fs::exists(root + "/bin/merixd")) {
      ADD_FAILURE() << "cmake --install did not install bin/merixd";
      return "";
    }
    return root;
  }

  const tools::hosts::SshHosts& Hosts() const { return *env_->Hosts(); }

  InstallPlan Plan() const {
    InstallPlan plan;
    for (const auto& h : Hosts().Hosts()) plan.hosts.push_back(h.ip);
    plan.ssh_port = Hosts().Host(0).port;
    plan.key_file = Hosts().ClientKeyFile();
    return plan;
  }

  Road MakeRoad() { return MakeRoad(env_->Api()); }
  Road MakeRoad(MerixdApi api) {
    Road::Timing timing;
    timing.poll = std::chrono::milliseconds(200);
    timing.download_timeout = std::chrono::seconds(120);
    timing.deploy_timeout = std::chrono::seconds(240);
    return Road(std::move(api), &std::cout, timing);
  }

  // Every component that the staged layout places on a host is installed
  // there (unpacked: its payload is in its install path), and nothing else.
  void ExpectInstalledAsPlaced() {
    auto placement = StagedPlacement(Hosts().Host(0));
    ASSERT_EQ(placement.size(), 3u);
    for (const auto& host : Hosts().Hosts()) {
      SCOPED_TRACE(host.ip);
      auto installed = Installed(host);
      std::set<std::string> names;
      for (const auto& [name, manifest] : installed) {
        names.insert(name);
        const std::string path = manifest.value("install_path", "");
        EXPECT_EQ(path, "/usr/local/vantrel/" + name);
        EXPECT_TRUE(fs::exists(host.OnMachine(path + "/")) && !fs::is_empty(host.OnMachine(path))) << name;
      }
      EXPECT_EQ(names, placement[host.ip]);
    }
  }

  std::chrono::steady_clock::time_point started_;
  std::string root_;
  std::vector<std::string> temp_dirs_;
  std::unique_ptr<Environment> env_;
  std::vector<std::unique_ptr<MerixdProcess>> others_;
};

// Flow 1: an online installation on three hosts (a cluster of 3), every stage.
TEST_F(RoadFlowTest, OnlineInstallationOnThreeHosts) {
  Road road = MakeRoad();
  ASSERT_TRUE(Ok(road.CheckOnline()));
  auto creator = road.CreateRun("install", true);
  ASSERT_TRUE(creator) << creator.error().Text();
  ASSERT_TRUE(Ok(road.EnterStage("env_check")));
  ASSERT_TRUE(Ok(road.SubmitHosts(*creator, Plan())));
  auto checks = road.CheckEnv(*creator);
  ASSERT_TRUE(checks) << checks.error().Text();
  EXPECT_EQ((*checks)["checklist"].size(), 3u);
  ASSERT_TRUE(Ok(road.EnterStage("get_pkg")));
  auto started = road.StartDownload(*creator);
  ASSERT_TRUE(started) << started.error().Text();
  auto downloads = road.WaitDownload(*creator, (*started)["downloaderID"].get<std::string>());
  ASSERT_TRUE(downloads) << downloads.error().Text();
  for (const Json& c : (*downloads)["components"]) EXPECT_EQ(c["status"], 0) << c.dump();
  ASSERT_TRUE(Ok(road.EnterStage("deploy")));
  auto runner = road.StartRunner(*creator);
  ASSERT_TRUE(runner) << runner.error().Text();
  auto progress = road.WaitRunner(*creator, *runner);
  ASSERT_TRUE(progress) << progress.error().Text();
  ASSERT_EQ((*progress)["status"], 0) << (*progress)["msg"];

  ExpectInstalledAsPlaced();
  for (const auto& host : Hosts().Hosts()) {
    SCOPED_TRACE(host.ip);
    const std::string init = host.OnMachine("/usr/local/vantrel/deploy_init");
    EXPECT_TRUE(fs::exists(init + "/conf/cluster.yaml"));
    EXPECT_TRUE(fs::exists(init + "/conf/vantrel_hosts.ini"));
    EXPECT_TRUE(fs::exists(init + "/env.config"));
  }

  auto login = road.LoginInfo();
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ((*login)["user"], "vantrel");
  EXPECT_EQ((*login)["password"], "test pw 1");
  std::string init_host;
  for (const auto& [ip, names] : StagedPlacement(Hosts().Host(0))) {
    if (names.contains("vantrel_init")) init_host = ip;
  }
  EXPECT_EQ((*login)["url"], "http://" + init_host);

  // Polls after the end of the deployment create the customer record once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ok(road.WaitRunner(*creator, *runner)));
  Json customers = env_->Repository()->State().value("CUSTOMER", Json::array());
  EXPECT_EQ(customers.size(), 1u) << customers.dump();

  ASSERT_TRUE(Ok(road.EndRun(*creator)));
  auto statuses = road.Statuses();
  ASSERT_TRUE(statuses);
  EXPECT_EQ((*statuses)["installDone"], true);
  EXPECT_EQ((*statuses)["status"], "none");
  EXPECT_EQ((*statuses)["creatorId"], "");

  const std::string host_config = FindFile(root_, "hostConfig.json");
  ASSERT_FALSE(host_config.empty());
  struct stat st {};
  ASSERT_EQ(::stat(host_config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadJson(host_config)["host_config_list"].size(), 3u);
  const Json org = ReadJson(kit::path::Join({kit::path::Dir(host_config), "org.json"}));
  EXPECT_FALSE(org.is_null());
}

// Flow 2: one component fails on one host; the runner reports status 2 with
// that host's message; a retry while that host is down is refused and the run
// reads failed with why; with the switch cleared and the host back, the next
// retry reaches 0 without copying the unchanged packages again.
TEST_F(RoadFlowTest, FailureOnOneHostAndRetry) {
  const std::string failure = "logic-core: disk full on this host (test switch)";
  // logic-core is placed on one host of three; the switch fails it wherever it is deployed.
  for (const auto& host : Hosts().Hosts()) {
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(host.SwitchDir() + "/fail-logic-core", failure, 0644));
  }
  Road road = MakeRoad();
  auto creator = road.CreateRun("install", true);
  ASSERT_TRUE(creator) << creator.error().Text();
  ASSERT_TRUE(Ok(road.EnterStage("env_check")));
  ASSERT_TRUE(Ok(road.SubmitHosts(*creator, Plan())));
  ASSERT_TRUE(Ok(road.CheckEnv(*creator)));
  ASSERT_TRUE(Ok(road.EnterStage("get_pkg")));
  auto started = road.StartDownload(*creator);
  ASSERT_TRUE(started);
  ASSERT_TRUE(Ok(road.WaitDownload(*creator, (*started)["downloaderID"].get<std::string>())));
  ASSERT_TRUE(Ok(road.EnterStage("deploy")));
  auto runner = road.StartRunner(*creator);
  ASSERT_TRUE(runner);
  auto progress = road.WaitRunner(*creator, *runner);
  ASSERT_TRUE(progress) << progress.error().Text();
  ASSERT_EQ((*progress)["status"], 2) << (*progress)["msg"];

  std::string failed_host;
  for (const auto& [ip, names] : StagedPlacement(Hosts().Host(0))) {
    if (names.contains("logic-core")) failed_host = ip;
  }
  const std::string msg = (*progress)["msg"];
  EXPECT_NE(msg.find(failed_host + " - 部署失败"), std::string::npos) << msg;
  EXPECT_NE(msg.find("logic-core部署失败，错误详情："), std::string::npos) << msg;
  EXPECT_NE(msg.find(failure), std::string::npos) << msg;
  for (const auto& host : Hosts().Hosts()) {
    if (host.ip != failed_host) {
      EXPECT_EQ(msg.find(host.ip + " - 部署失败"), std::string::npos) << msg;
    }
  }

  // The package archives on the hosts, as the failed run left them.
  std::map<std::string, std::string> archives;
  for (const auto& host : Hosts().Hosts()) {
    std::error_code ec;
    const std::string remote = host.OnMachine(Hosts().RemoteMerxDir());
    for (auto it = fs::recursive_directory_iterator(remote, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().string().ends_with(".tar.gz")) archives[it->path().string()] = Identity(it->path().string());
    }
  }
  ASSERT_FALSE(archives.empty());

  // The failed host goes down, and the operator retries while it is still
  // down: the retry is refused with why, and the run reads failed with that
  // reason at once (not running for ever), so a later retry is taken.
  for (const auto& host : Hosts().Hosts()) fs::remove(host.SwitchDir() + "/fail-logic-core");
  size_t down = 0;
  while (Hosts().Host(down).ip != failed_host) ++down;
  ASSERT_TRUE(Ok(env_->Hosts()->StopHost(down)));
  const std::string runnerPath = "/creator/" + *creator + "/runner/" + *runner;
  auto refused = road.Api().Call("POST", runnerPath);
  ASSERT_TRUE(refused) << refused.error().Text();
  road.Say("retry with " + failed_host + " down: " + std::to_string(refused->status) + " " + refused->body);
  EXPECT_FALSE(refused->Ok()) << refused->body;
  EXPECT_NE(refused->body.find("环境检查失败"), std::string::npos) << refused->body;
  auto stillDown = road.Expect("Progress with the host still down", "GET", runnerPath);
  ASSERT_TRUE(stillDown) << stillDown.error().Text();
  ASSERT_EQ((*stillDown)["progress"]["status"], 2) << stillDown->dump();
  const std::string downMsg = (*stillDown)["progress"]["msg"];
  road.Say(downMsg);
  EXPECT_TRUE(downMsg.starts_with("部署失败\n环境检查失败，错误详情:")) << downMsg;
  EXPECT_NE(downMsg.find(failed_host), std::string::npos) << downMsg;

  // Back at the second retry.
  ASSERT_TRUE(Ok(env_->Hosts()->StartHost(down)));
  ASSERT_TRUE(Ok(road.RetryRunner(*creator, *runner)));
  progress = road.WaitRunner(*creator, *runner);
  ASSERT_TRUE(progress) << progress.error().Text();
  ASSERT_EQ((*progress)["status"], 0) << (*progress)["msg"];
  ExpectInstalledAsPlaced();
  for (const auto& [path, identity] : archives) EXPECT_EQ(Identity(path), identity) << path << " was copied again";
  ASSERT_TRUE(Ok(road.EndRun(*creator)));
}

// Flow 3: newer releases of two components; the upgrade list shows them with
// their installed versions; download and deployment reach 0; the hosts then
// hold the new versions.
TEST_F(RoadFlowTest, UpgradeOfTwoComponents) {
  Road road = MakeRoad();
  auto installed = road.OnlineInstall(Plan());
  ASSERT_TRUE(installed) << installed.error().Text();
  const auto installed_at = std::chrono::steady_clock::now();

  ASSERT_TRUE(Ok(env_->AddRelease(Release("mysql", "5.7.4"))));
  ASSERT_TRUE(Ok(env_->AddRelease(Release("logic-core", "1.5.0"))));

  // A file on a host that cannot be read (login information that is not
  // UTF-8) leaves the rest of that host's report, and the listing, as they are.
  int unreadable = 0;
  for (const auto& host : Hosts().Hosts()) {
    const std::string info = host.OnMachine("/usr/local/vantrel/vantrel_info.txt");
    if (!fs::exists(info)) continue;
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(info, "user: vantrel\npassword: \xff\xfe\n", 0600));
    ++unreadable;
  }
  ASSERT_GE(unreadable, 1);

  auto creator = road.CreateRun("upgrade", true);
  ASSERT_TRUE(creator) << creator.error().Text();
  ASSERT_TRUE(Ok(road.EnterStage("env_check")));
  ASSERT_TRUE(Ok(road.SubmitHosts(*creator, Plan())));
  ASSERT_TRUE(Ok(road.CheckEnv(*creator)));
  // The listing asks the hosts again only when the last gather (the
  // installation's last one) is more than 10 seconds old.
  std::this_thread::sleep_until(installed_at + std::chrono::seconds(11));
  auto listing = road.Expect("List the upgrades", "GET", "/creator/" + *creator + "/listing");
  ASSERT_TRUE(listing) << listing.error().Text();
  std::map<std::string, Json> offered;
  for (const Json& c : (*listing)["components"]) offered[c["name"]] = c;
  ASSERT_EQ(offered.size(), 2u) << listing->dump();
  EXPECT_EQ(offered["mysql"]["currentVersion"], "5.7.3");
  EXPECT_EQ(offered["mysql"]["version"], "5.7.4");
  EXPECT_EQ(offered["logic-core"]["currentVersion"], "1.4.2");
  EXPECT_EQ(offered["logic-core"]["version"], "1.5.0");
  EXPECT_NE(
      kit::fsx::ReadFile(env_->AppLog()).value_or("").find("跳过无法读取的文件 /usr/local/vantrel/vantrel_info.txt: "),
      std::string::npos)
      << "the service's log names the file";

  ASSERT_TRUE(Ok(road.EnterStage("get_pkg")));
  Json chosen = Json::array();
  for (const auto& [name, c] : offered) chosen.push_back({{"name", name}, {"version", c["version"]}});
  auto started = road.StartDownload(*creator, chosen);
  ASSERT_TRUE(started) << started.error().Text();
  auto downloads = road.WaitDownload(*creator, (*started)["downloaderID"].get<std::string>());
  ASSERT_TRUE(downloads) << downloads.error().Text();
  ASSERT_TRUE(Ok(road.EnterStage("deploy")));
  auto runner = road.StartRunner(*creator);
  ASSERT_TRUE(runner);
  auto progress = road.WaitRunner(*creator, *runner);
  ASSERT_TRUE(progress) << progress.error().Text();
  ASSERT_EQ((*progress)["status"], 0) << (*progress)["msg"];
  ASSERT_TRUE(Ok(road.EndRun(*creator)));

  auto placement = StagedPlacement(Hosts().Host(0));
  for (const auto& host : Hosts().Hosts()) {
    SCOPED_TRACE(host.ip);
    auto now = Installed(host);
    if (placement[host.ip].contains("mysql")) {
      EXPECT_EQ(now["mysql"].value("version", ""), "5.7.4");
    }
    if (placement[host.ip].contains("logic-core")) {
      EXPECT_EQ(now["logic-core"].value("version", ""), "1.5.0");
    }
    if (placement[host.ip].contains("vesk")) {
      EXPECT_EQ(now["vesk"].value("version", ""), "1.0.0");
    }
  }
}

// Flow 4: the feedback file of a running installation becomes an upgrade
// package (kestrav -f); kestrav also builds an installation package; with the
// repository stopped, a fresh merixd takes the installation package through
// the upload route and installs it on the hosts, and a second service started
// on that installation takes the upgrade package from its package directory.
TEST_F(RoadFlowTest, OfflinePackagesWithKestrav) {
  Road road = MakeRoad();
  ASSERT_TRUE(Ok(road.OnlineInstall(Plan())));
  auto feedback = road.Expect("Collect the feedback", "GET", "/feedback/collect");
  ASSERT_TRUE(feedback) << feedback.error().Text();
  ASSERT_TRUE((*feedback)["details"].is_object()) << feedback->dump();
  const std::string work = MakeTempDir("road-offline");
  temp_dirs_.push_back(work);
  const std::string feedback_file = work + "/feedback.json";
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(feedback_file, feedback->dump(), 0644));
  ASSERT_TRUE(Ok(env_->AddRelease(Release("mysql", "5.7.4"))));

  // kestrav from an install root of its own, configured for the repository.
  const std::string builder = NewRoot();
  ASSERT_FALSE(builder.empty());
  ASSERT_TRUE(fs::exists(builder + "/bin/kestrav")) << "kestrav is not built or not installed";
  ASSERT_TRUE(WriteServiceConfig(builder, env_->Settings()));
  std::string out;
  ASSERT_EQ(RunShell("cd " + work + " && " + builder + "/bin/kestrav -f feedback.json", &out), 0) << out;
  auto archives = Archives(builder);
  ASSERT_EQ(archives.size(), 1u) << out;
  const std::string upgrade_pkg = *archives.begin();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // archive names carry the second
  ASSERT_EQ(RunShell(builder + "/bin/kestrav --_private_option_install", &out), 0) << out;
  archives = Archives(builder);
  archives.erase(upgrade_pkg);
  ASSERT_EQ(archives.size(), 1u) << out;
  const std::string install_pkg = *archives.begin();

  env_->StopRepository();
  env_->StopMerixd();
  // The hosts start empty for the offline installation.
  for (const auto& host : Hosts().Hosts()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host.OnMachine("/usr/local/vantrel"), ec)) fs::remove_all(e.path(), ec);
  }

  // A fresh service: its own root, data and port. An offline installation
  // needs the package unpacked where the service works before its run can be
  // created; the run then takes the package through the upload route.
  const std::string fresh = NewRoot();
  ASSERT_FALSE(fresh.empty());
  ASSERT_EQ(RunShell("tar -xzf " + install_pkg + " -C " + fresh + " --strip-components=1", &out), 0) << out;
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port);
  auto offline = env_->StartOtherMerixd(fresh, *port);
  ASSERT_TRUE(offline) << offline.error().Text();
  others_.push_back(std::move(*offline));
  MerixdApi fresh_api(env_->Settings().ip, *port);
  Road offline_road = MakeRoad(fresh_api);
  auto online = offline_road.Expect("Online check (the repository is stopped)", "GET", "/online");
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)["isOnline"], false);
  auto creator = offline_road.CreateRun("install", false);
  ASSERT_TRUE(creator) << creator.error().Text();
  ASSERT_TRUE(Ok(offline_road.EnterStage("env_check")));
  ASSERT_TRUE(Ok(offline_road.SubmitHosts(*creator, Plan())));
  auto uploaded = fresh_api.Upload("/offline/upload-pkg", "pkg", install_pkg);
  ASSERT_TRUE(uploaded);
  ASSERT_TRUE(uploaded->Ok()) << uploaded->status << " " << uploaded->body;
  ASSERT_TRUE(Ok(offline_road.CheckEnv(*creator)));
  ASSERT_TRUE(Ok(offline_road.EnterStage("get_pkg")));
  ASSERT_TRUE(Ok(offline_road.EnterStage("deploy")));
  auto runner = offline_road.StartRunner(*creator);
  ASSERT_TRUE(runner) << runner.error().Text();
  auto progress = offline_road.WaitRunner(*creator, *runner);
  ASSERT_TRUE(progress) << progress.error().Text();
  ASSERT_EQ((*progress)["status"], 0) << (*progress)["msg"];
  ExpectInstalledAsPlaced();
  ASSERT_TRUE(Ok(offline_road.EndRun(*creator)));
  others_.clear();

  // A second service, started where the offline installation was made (a
  // service learns the layouts and the new components from a package or the
  // repository, so a service that never installed has none), takes the
  // upgrade package from its package directory.
  const std::string second = fresh;
  auto port2 = UnusedLoopbackPort();
  ASSERT_TRUE(port2);
  auto upgrade_service = env_->StartOtherMerixd(second, *port2);
  ASSERT_TRUE(upgrade_service) << upgrade_service.error().Text();
  others_.push_back(std::move(*upgrade_service));
  MerixdApi second_api(env_->Settings().ip, *port2);
  Road upgrade_road = MakeRoad(second_api);
  auto upgrade = upgrade_road.CreateRun("upgrade", false);
  ASSERT_TRUE(upgrade) << upgrade.error().Text();
  ASSERT_TRUE(Ok(upgrade_road.EnterStage("env_check")));
  ASSERT_TRUE(Ok(upgrade_road.SubmitHosts(*upgrade, Plan())));
  // The package directory is named by the shipped configuration.
  YAML::Node conf = YAML::LoadFile(second + "/conf/conf.default.yaml");
  std::string pkg_dir = conf["creator"]["offline_pkg_path"].as<std::string>();
  if (!pkg_dir.starts_with("/")) pkg_dir = kit::path::Join({second, pkg_dir});
  ASSERT_TRUE(kit::fsx::MakeDirs(pkg_dir, 0755));
  fs::copy_file(upgrade_pkg, kit::path::Join({pkg_dir, kit::path::Base(upgrade_pkg)}));
  auto extracted = upgrade_road.Expect("Take the upgrade package", "GET", "/offline/extract-pkg/" + *upgrade);
  ASSERT_TRUE(extracted) << extracted.error().Text();
  EXPECT_EQ((*extracted)["isValid"], true);
  EXPECT_FALSE(fs::exists(pkg_dir));
  ASSERT_TRUE(Ok(upgrade_road.CheckEnv(*upgrade)));
  ASSERT_TRUE(Ok(upgrade_road.EnterStage("get_pkg")));
  ASSERT_TRUE(Ok(upgrade_road.EnterStage("deploy")));
  auto upgrade_runner = upgrade_road.StartRunner(*upgrade);
  ASSERT_TRUE(upgrade_runner) << upgrade_runner.error().Text();
  progress = upgrade_road.WaitRunner(*upgrade, *upgrade_runner);
  ASSERT_TRUE(progress) << progress.error().Text();
  ASSERT_EQ((*progress)["status"], 0) << (*progress)["msg"];
  ASSERT_TRUE(Ok(upgrade_road.EndRun(*upgrade)));
  auto placement = StagedPlacement(Hosts().Host(0));
  for (const auto& host : Hosts().Hosts()) {
    if (placement[host.ip].contains("mysql")) {
      EXPECT_EQ(Installed(host)["mysql"].value("version", ""), "5.7.4");
    }
  }
}

// Flow 5: bad input on the way answers the status and text of the refusal,
// and nothing on disk or on the hosts changes.
TEST_F(RoadFlowTest, BadInputChangesNothing) {
  MerixdApi api = env_->Api();
  Road road = MakeRoad();
  std::vector<std::string> watched = {root_};
  for (const auto& host : Hosts().Hosts()) {
    watched.push_back(host.OnMachine("/usr/local/vantrel"));
    watched.push_back(host.OnMachine(Hosts().RemoteMerxDir()));
  }
  struct Refusal {
    int status;
    std::string code_explain;
    std::string error;  // the whole text, or a prefix ending in "..."
  };
  auto expect_refused = [&](const std::string& what, std::string_view method, const std::string& path,
                            const std::string& body, const Refusal& want) {
    SCOPED_TRACE(what);
    auto before = Snapshot(watched);
    auto reply = api.Call(method, path, body);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, want.status) << reply->body;
    EXPECT_EQ(reply->json.value("codeExplain", ""), want.code_explain) << reply->body;
    const std::string error = reply->json.value("error", "");
    if (want.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(want.error.substr(0, want.error.size() - 3))) << reply->body;
    } else {
      EXPECT_EQ(error, want.error) << reply->body;
    }
    EXPECT_EQ(Changes(before, Snapshot(watched)), "");
  };

  expect_refused("wrong enum text", "POST", "/creator", R"({"action":"Upgrade","isOnline":true})",
                 {400, "ERR_INVALID_ARGUMENT", "..."});
  auto statuses = road.Statuses();
  ASSERT_TRUE(statuses);
  EXPECT_EQ((*statuses)["creatorId"], "");

  auto creator = road.CreateRun("install", true);
  ASSERT_TRUE(creator) << creator.error().Text();
  expect_refused("a stage out of order", "PUT", "/stage/deploy", "",
                 {400, "ERR_FAILED_PRECONDITION", "只有get_pkg的stage才可以进入deploy"});
  expect_refused("a stage that is no stage", "PUT", "/stage/none", "",
                 {400, "ERR_INVALID_ARGUMENT", "没有none这个步骤"});
  ASSERT_TRUE(Ok(road.EnterStage("env_check")));
  ASSERT_TRUE(Ok(road.SubmitHosts(*creator, Plan())));

  expect_refused("a report from a host that is not in the host list", "POST", "/api/v1/deploy/report",
                 R"({"ip":"10.9.9.9","pkg_name":"mysql","status":"ok"})", {400, "ERR_INVALID_ARGUMENT", "..."});
  expect_refused("an inventory from a host that is not in the host list", "POST", "/api/v1/deploy_version",
                 R"({"ip":"10.9.9.9","org":777,"data":{"all_pkg":[],"vantrel_info":""}})",
                 {400, "ERR_INVALID_ARGUMENT", "..."});

  // An offline package whose entry climbs out of the unpack area.
  const std::string work = MakeTempDir("road-bad");
  temp_dirs_.push_back(work);
  const std::string evil = work + "/evil.tar.gz";
  WriteTarGz(evil, {{"vantrel-private-1-1/", ""},
                    {"vantrel-private-1-1/merx_file", R"({"is_install":true})"},
                    {"vantrel-private-1-1/../../../road-escaped.txt", "escaped"}});
  {
    // The unpack area (emptied before every intake) may keep what a refused
    // intake unpacked; nothing else may change.
    auto outside_unpack_area = [&] {
      auto snap = Snapshot(watched);
      std::erase_if(snap, [](const auto& e) { return e.first.find("/offline_tmp") != std::string::npos; });
      return snap;
    };
    auto before = outside_unpack_area();
    auto reply = api.Upload("/offline/upload-pkg", "pkg", evil);
    ASSERT_TRUE(reply);
    EXPECT_GE(reply->status, 400) << reply->body;
    EXPECT_EQ(Changes(before, outside_unpack_area()), "");
    EXPECT_TRUE(FindFile(fs::path(root_).parent_path().string(), "road-escaped.txt").empty());
  }

  // A second run while the first one's downloader runs: its packages fail
  // to download, so it waits for a retry and is not completed.
  ASSERT_TRUE(Ok(road.EnterStage("get_pkg")));
  env_->Repository()->AddFault({{"path", "/download/pkgs/.*"}, {"status", 500}});
  auto started = road.StartDownload(*creator);
  ASSERT_TRUE(started) << started.error().Text();
  // Until every download has failed, the downloads themselves change the disk.
  const std::string progress_path =
      "/creator/" + *creator + "/downloader/" + (*started)["downloaderID"].get<std::string>();
  bool answered = true;
  std::string last;  // the last reply, or why there was none
  const bool all_failed = tests::testing::WaitUntil(
      [&] {
        auto progress = api.Call("GET", progress_path);
        answered = progress && progress->Ok();
        last = progress ? progress->body : progress.error().Text();
        if (!answered) return true;
        const Json components = progress->Data().value("components", Json::array());
        return !components.empty() && std::all_of(components.begin(), components.end(),
                                                  [](const Json& c) { return c.value("status", 0) == 2; });
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(answered) << last;
  ASSERT_TRUE(all_failed) << "the downloads did not all fail: " << last;
  expect_refused("a second run while one runs", "POST", "/creator", R"({"action":"install","isOnline":true})",
                 {500, "ERR_UNKNOWN_ERROR", "..."});
  auto again = api.Call("POST", "/creator", R"({"action":"install","isOnline":true})");
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("other creator is running"), std::string::npos) << again->body;
  statuses = road.Statuses();
  ASSERT_TRUE(statuses);
  EXPECT_EQ((*statuses)["creatorId"], *creator);
  env_->Repository()->ClearFaults();
}

}  // namespace
}  // namespace tools::road
