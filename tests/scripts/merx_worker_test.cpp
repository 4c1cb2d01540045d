// The worker script on a real SSH test host: files that hold passwords are
// private, packages with links or devices are refused, a deployed package
// carries its group's version, and an unreadable file leaves only its own
// part out of the host's report.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/command/client.h"
#include "internal/command/local.h"
#include "internal/command/quote.h"
#include "kit/fsx/fsx.h"
#include "tools/hosts/ssh_hosts.h"

namespace {

namespace fs = std::filesystem;
using internal::command::ShellQuote;

constexpr char kHome[] = "/usr/local/vantrel";

// Takes the hosts' inventory reports in the service's place.
class InventoryStub {
 public:
  InventoryStub() {
    server_.Post("/api/v1/deploy_version", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      reports_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      res.set_content("{\"code\":0}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~InventoryStub() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<nlohmann::json> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(reports_, {});
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<nlohmann::json> reports_;
};

class MerxWorkerScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tools::hosts::SshHosts::Start({.ips = {"127.0.0.2"}});
    ASSERT_TRUE(started) << started.error().Text();
    hosts_ = std::move(*started);
    merx_ = hosts_->RemoteMerxDir();
    const std::string source = std::getenv("MERIX_SOURCE_DIR") ? std::getenv("MERIX_SOURCE_DIR") : ".";
    fs::create_directories(Local(merx_ + "/scripts"));
    fs::copy_file(source + "/scripts/merx-worker.py", Local(merx_ + "/scripts/merx-worker.py"));
    Write(merx_ + "/deploy_init/conf/vantrel_hosts.ini", "[host1]\nip = 127.0.0.2\n");
    Write(merx_ + "/deploy_init/conf/cluster.yaml", R"({"host1": ["vantadmin", "pkg"]})");
    Write(merx_ + "/deploy_init/vant_env.sample.ini", "password=generated\n", 0644);
    auto client = internal::command::NewSSHClient(hosts_->Host(0).ip, hosts_->Host(0).port, "root", "",
                                                  hosts_->ClientKeyFile(), {hosts_->KnownHostsFile()});
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    work_ = Local(merx_) + "/../work";
  }

  std::string Local(const std::string& in_host) const { return hosts_->Host(0).OnMachine(in_host); }
  void Write(const std::string& in_host, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(Local(in_host)).parent_path());
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(Local(in_host), text, mode));
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // Packs what `make` creates in an empty directory as <merx>/g/<name>/<name>.tar.gz.
  std::string Package(const std::string& name, const std::string& make) {
    const std::string dir = work_ + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string rel = "g/" + name + "/" + name + ".tar.gz";
    fs::create_directories(fs::path(Local(merx_ + "/" + rel)).parent_path());
    auto r = internal::command::ExecShell("cd " + ShellQuote(dir) + " && " + make + " && tar -czf " +
                                          ShellQuote(Local(merx_ + "/" + rel)) + " .");
    EXPECT_TRUE(r.ok()) << r.out;
    return rel;
  }

  internal::command::CmdResult DeployOne(const std::string& pkg, const std::string& install_path,
                                         const std::string& tar_path) {
    // The report goes nowhere: a lost report never fails the step.
    return client_->Execute("/usr/bin/python3 " + ShellQuote(merx_ + "/scripts/merx-worker.py") +
                            " -c deploy_one --pkg " + ShellQuote(pkg) + " --install_path " + ShellQuote(install_path) +
                            " --tar_path " + ShellQuote(tar_path) +
                            " --server 127.0.0.1:9 --org 1 --client_ip 127.0.0.2" + " --deploy_action deploy");
  }

  internal::command::CmdResult Collect(int port) {
    return client_->Execute("/usr/bin/python3 " + ShellQuote(merx_ + "/scripts/merx-worker.py") +
                            " -c collect --server 127.0.0.1:" + std::to_string(port) +
                            " --org 7 --client_ip 127.0.0.2");
  }

  std::unique_ptr<tools::hosts::SshHosts> hosts_;
  std::shared_ptr<internal::command::Client> client_;
  std::string merx_;
  std::string work_;
};

TEST_F(MerxWorkerScriptTest, FilesWithPasswordsAreOwnerOnly) {
  // A wider file left by an earlier run is replaced, not reused.
  Write(std::string(kHome) + "/deploy_init/env.config", "old\n", 0644);
  auto init = DeployOne("vantadmin", std::string(kHome) + "/deploy_init", "deploy_init");
  ASSERT_TRUE(init.ok()) << init.out;
  EXPECT_EQ(kit::fsx::ReadFile(Local(std::string(kHome) + "/deploy_init/env.config")).value_or(""),
            "password=generated\n");
  EXPECT_EQ(Mode(Local(std::string(kHome) + "/deploy_init/env.config")), 0600u);
  EXPECT_EQ(Mode(Local(std::string(kHome) + "/deploy_init/vant_env.sample.ini")), 0600u);

  auto admin = DeployOne("vantadmin", std::string(kHome) + "/vantadmin", Package("vantadmin", "echo x > bin"));
  ASSERT_TRUE(admin.ok()) << admin.out;
  EXPECT_EQ(Mode(Local(std::string(kHome) + "/vantrel_info.txt")), 0600u);
  EXPECT_NE(kit::fsx::ReadFile(Local(std::string(kHome) + "/vantrel_info.txt")).value_or("").find("password"),
            std::string::npos);
}

TEST_F(MerxWorkerScriptTest, PackagesWithLinksOrDevicesAreRefused) {
  struct Case {
    const char* name;
    const char* make;  // run in the package's empty directory
  } cases[] = {
      {"symbolic link inside", "echo x > f && ln -s f l"},
      {"symbolic link outside", "ln -s /etc/passwd l"},
      {"hard link", "echo x > f && ln f l"},
      {"fifo", "mkfifo l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string install = std::string(kHome) + "/pkg";
    fs::remove_all(Local(install));
    auto r = DeployOne("pkg", install, Package("pkg", c.make));
    EXPECT_FALSE(r.ok()) << r.out;
    EXPECT_NE(r.out.find("unsafe archive member"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Local(install + "/l")))) << "the link was written";
  }
  // A package of files and directories deploys.
  auto plain = DeployOne("pkg", std::string(kHome) + "/pkg", Package("pkg", "mkdir d && echo x > d/f"));
  EXPECT_TRUE(plain.ok()) << plain.out;
  EXPECT_TRUE(fs::exists(Local(std::string(kHome) + "/pkg/d/f")));
}

TEST_F(MerxWorkerScriptTest, ComponentsDeployedAtOnceOnOneHostAreAllRecorded) {
  // The scheduler runs the components of a group on one host at the same
  // time: each must land in the host's list of installed ones.
  constexpr int kComponents = 24;
  std::string placed, line = "fail=0; pids=; ";
  for (int i = 0; i < kComponents; ++i) {
    const std::string pkg = "c" + std::to_string(i);
    placed += std::string(i ? ", " : "") + "\"" + pkg + "\"";
    const std::string tar = Package(pkg, "echo x > f");
    line += "/usr/bin/python3 " + ShellQuote(merx_ + "/scripts/merx-worker.py") + " -c deploy_one --pkg " + pkg +
            " --install_path " + ShellQuote(std::string(kHome) + "/" + pkg) + " --tar_path " + ShellQuote(tar) +
            " --server 127.0.0.1:9 --org 1 --client_ip 127.0.0.2 --deploy_action deploy & pids=\"$pids $!\"; ";
  }
  Write(merx_ + "/deploy_init/conf/cluster.yaml", "{\"host1\": [" + placed + "]}");
  line += "for p in $pids; do wait $p || fail=1; done; exit $fail";
  auto r = client_->Execute(line);
  ASSERT_TRUE(r.ok()) << r.out;
  auto installed = kit::fsx::ReadFile(Local(std::string(kHome) + "/.merx-installed.json"));
  ASSERT_TRUE(installed) << installed.error().Text();
  for (int i = 0; i < kComponents; ++i) {
    EXPECT_NE(installed->find("\"c" + std::to_string(i) + "\""), std::string::npos) << *installed;
  }
}

// The version of a deployed package is the one its group's deps.yaml gives,
// as the service reads it: the scalar's text as written, the last entry of a
// name counting; none when the group has no file or the list lacks the
// package. A key of the package's own description is no version.
TEST_F(MerxWorkerScriptTest, ADeployedPackageHasItsGroupsVersion) {
  struct Case {
    const char* name;
    const char* deps;  // nullptr: no deps.yaml
    const char* conf;  // package.conf.yaml; nullptr: none
    std::string version;
  } cases[] = {
      {"one line a package", "- {name: other, version: 2.0.0}\n- {name: pkg, version: 1.4.2}\n", nullptr, "1.4.2"},
      {"a version that reads as a number", "- {name: pkg, version: 1.10}\n", nullptr, "1.10"},
      {"block style", "- name: pkg\n  version: \"3.0.0-rc.1\"\n", nullptr, "3.0.0-rc.1"},
      {"listed twice", "- {name: pkg, version: 1.0.0}\n- {name: pkg, version: 1.0.1}\n", nullptr, "1.0.1"},
      {"not listed", "- {name: other, version: 2.0.0}\n", nullptr, ""},
      {"no version", "- {name: pkg}\n", nullptr, ""},
      {"an empty file", "", nullptr, ""},
      {"no deps.yaml", nullptr, nullptr, ""},
      {"a version key in the description", "- {name: pkg, version: 1.0.0}\n",
       "service_list: []\nversion: 9.9.9\ntest_version: 9.9.9\n", "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = Package("pkg", "echo x > f");
    fs::remove(Local(merx_ + "/g/deps.yaml"));
    fs::remove(Local(merx_ + "/g/pkg/package.conf.yaml"));
    if (c.deps) Write(merx_ + "/g/deps.yaml", c.deps);
    if (c.conf) Write(merx_ + "/g/pkg/package.conf.yaml", c.conf);
    auto r = DeployOne("pkg", std::string(kHome) + "/pkg", tar);
    ASSERT_TRUE(r.ok()) << r.out;
    auto manifest = kit::fsx::ReadFile(Local(std::string(kHome) + "/pkg/.merx-manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error().Text();
    EXPECT_EQ(nlohmann::json::parse(*manifest).value("version", "(none)"), c.version) << *manifest;
  }
}

// collect reports what it can read: a file that cannot be read leaves its
// own part out, is named in the output (which the service logs), and the
// command still succeeds, so the gather goes on.
TEST_F(MerxWorkerScriptTest, CollectReportsWhatItCanRead) {
  const std::string installed = std::string(kHome) + "/.merx-installed.json";
  const std::string info = std::string(kHome) + "/vantrel_info.txt";
  const std::string manifest_b = std::string(kHome) + "/b/.merx-manifest.json";
  auto healthy = [&] {
    Write(installed, R"({"a": "/usr/local/vantrel/a", "b": "/usr/local/vantrel/b"})");
    Write(std::string(kHome) + "/a/.merx-manifest.json", R"({"name": "a", "version": "1.0.0"})");
    Write(manifest_b, R"({"name": "b", "version": "2.0.0"})");
    Write(info, "user: vantrel\npassword: pw\n", 0600);
  };
  struct Case {
    const char* name;
    std::string file;  // written with `text` after the healthy set-up; empty: nothing
    std::string text;
    std::vector<std::string> reported;  // the names in all_pkg
    std::string info;                   // vantrel_info reported
  } cases[] = {
      {"every file readable", "", "", {"a", "b"}, "user: vantrel\npassword: pw\n"},
      {"login information not UTF-8", info, "user: vantrel\npassword: p\xe9\xff\n", {"a", "b"}, ""},
      {"installed list cut short",
       installed,
       R"({"a": "/usr/local/vantrel/a", "b": "/usr/loc)",
       {},
       "user: vantrel\npassword: pw\n"},
      {"installed list of binary bytes",
       installed,
       std::string("\x00\xff\xfe\x80garbage", 11),
       {},
       "user: vantrel\npassword: pw\n"},
      {"installed list of another shape", installed, R"(["a", "b"])", {}, "user: vantrel\npassword: pw\n"},
      {"one install path not a text",
       installed,
       R"({"a": "/usr/local/vantrel/a", "b": 5})",
       {"a"},
       "user: vantrel\npassword: pw\n"},
      {"one manifest corrupt", manifest_b, "{\"name\": \"b\", \"vers", {"a"}, "user: vantrel\npassword: pw\n"},
      {"one manifest not UTF-8", manifest_b, "{\"name\": \"\xff\"}", {"a"}, "user: vantrel\npassword: pw\n"},
  };
  InventoryStub stub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    healthy();
    if (!c.file.empty()) Write(c.file, c.text, 0600);
    auto r = Collect(stub.port());
    EXPECT_TRUE(r.ok()) << r.out;
    auto reports = stub.Take();
    EXPECT_EQ(reports.size(), 1u) << r.out;
    if (reports.size() != 1) continue;
    std::vector<std::string> names;
    for (const auto& pkg : reports[0]["data"]["all_pkg"]) names.push_back(pkg.value("name", ""));
    EXPECT_EQ(names, c.reported);
    EXPECT_EQ(reports[0]["data"]["vantrel_info"], c.info);
    EXPECT_EQ(reports[0]["org"], 7);
    if (c.file.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find("跳过无法读取的文件 " + c.file + ": "), std::string::npos) << r.out;
    }
  }
  // A report that cannot be sent is still a failure.
  fs::remove(Local(info));
  auto lost = Collect(9);
  EXPECT_FALSE(lost.ok()) << lost.out;
  EXPECT_NE(lost.out.find("上报主机安装信息失败"), std::string::npos) << lost.out;
}

}  // namespace
