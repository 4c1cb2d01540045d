// The gatherer on two real hosts: the SSH worker runs the shipped worker
// script's collect on each, and the hosts post their inventories to a small
// HTTP receiver that hands them to the gatherer, as the service does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/command/local.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "kit/fsx/fsx.h"
#include "tests/internal/deliver/deploy/worker/worker_fakes.h"
#include "tests/testing/host_configs.h"
#include "tests/testing/installed_packages.h"
#include "tests/testing/temp_dir.h"
#include "tools/hosts/ssh_hosts.h"

namespace internal::deliver::deploy {
namespace {

using tools::hosts::SshHosts;

// Takes the hosts' inventory reports and gives them to the gatherer; answers
// 500 to the hosts in `refuse`, which makes their collect fail.
class ReportReceiver {
 public:
  ReportReceiver() {
    server_.Post("/api/v1/deploy_version", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string ip = body.is_object() ? body.value("ip", "") : "";
      std::shared_ptr<Gather> gather;
      {
        std::lock_guard lock(mu_);
        ++posts_[ip];
        gather = gather_;
        if (refuse_.contains(ip) || !gather) {
          res.status = 500;
          return;
        }
      }
      worker::Packages pkgs;
      for (const auto& entry : body["data"].value("all_pkg", nlohmann::json::array())) {
        auto pkg = std::make_shared<worker::Package>();
        pkg->Name = entry.value("name", "");
        pkg->Version = entry.value("version", "");
        pkg->InstallPath = entry.value("install_path", "");
        pkg->IsStarted = entry.value("is_started", false);
        pkgs.push_back(pkg);
      }
      gather->SetClientPackages(ip, std::move(pkgs));
      if (auto info = body["data"].value("vantrel_info", ""); !info.empty()) (void)gather->SetVantrelInfo(info);
      res.set_content("{\"code\":0}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReportReceiver() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void Serve(std::shared_ptr<Gather> gather) {
    std::lock_guard lock(mu_);
    gather_ = std::move(gather);
  }
  void Refuse(std::set<std::string> ips) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(ips);
  }
  int Posts(const std::string& ip) {
    std::lock_guard lock(mu_);
    return posts_[ip];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<Gather> gather_;
  std::set<std::string> refuse_;
  std::map<std::string, int> posts_;
};

class GatherHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = SshHosts::Start();
    ASSERT_TRUE(started) << started.error().Text();
    hosts_ = started->release();
  }
  static void TearDownTestSuite() {
    delete hosts_;
    hosts_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(hosts_, nullptr);
    const char* src = std::getenv("MERIX_SOURCE_DIR");
    worker::PathConfig path;
    path.RemoteMerxDir = hosts_->RemoteMerxDir();
    path.ScriptsDir = std::string(src ? src : ".") + "/scripts";
    path.ToolsDir = std::string(src ? src : ".") + "/tools";
    path.StaticDir = tmp_.path() + "/static";
    path.DataDir = tmp_.path() + "/data";

    storage_.SetHosts(tests::testing::KeyAndPasswordHosts(*hosts_));
    for (const auto& h : hosts_->Hosts()) {
      // Empty the mounted directories; replacing them would detach the hosts' mounts.
      (void)command::ExecShell("rm -rf " + h.dir + "/vantrel/* " + h.dir + "/vantrel/.merx*");
    }
    Install(0, {{"mysql", "5.7.1"}, {"python", "3.9.0"}});
    Install(1, {{"redis", "6.0.0"}});
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(hosts_->Host(0).OnMachine("/usr/local/vantrel/vantrel_info.txt"),
                                          "url: https://127.0.0.2\npassword: s3 cret\n", 0644));

    auto wrk = std::make_shared<worker::SshWorker>(
        path, receiver_.port(), slog::NewNop(), storage_.store(),
        std::make_shared<worker::InitEnv>(command::ClientOptions{hosts_->KnownHostsFile()}));
    gather_ = NewGather(wrk, slog::NewNop(), storage_.store());
    receiver_.Serve(gather_);
  }

  void Install(size_t host, const std::vector<std::pair<std::string, std::string>>& pkgs) {
    ASSERT_TRUE(tests::testing::InstallPackages(hosts_->Host(host), pkgs));
  }

  static std::map<std::string, std::string> Versions(const worker::Packages& pkgs) {
    std::map<std::string, std::string> out;
    for (const auto& p : pkgs) out[p->Name] = p->Version;
    return out;
  }

  static SshHosts* hosts_;
  tests::testing::TempDir tmp_;
  ReportReceiver receiver_;
  worker::testing::HostStore storage_;
  std::shared_ptr<Gather> gather_;
};
SshHosts* GatherHostsTest::hosts_ = nullptr;

TEST_F(GatherHostsTest, CollectsEveryHostAndReusesTheResultForTenSeconds) {
  const std::string ip1 = hosts_->Host(0).ip, ip2 = hosts_->Host(1).ip;
  auto first = gather_->GatherPkg();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(Versions(first->at(ip1)), (std::map<std::string, std::string>{{"mysql", "5.7.1"}, {"python", "3.9.0"}}));
  EXPECT_EQ(Versions(first->at(ip2)), (std::map<std::string, std::string>{{"redis", "6.0.0"}}));
  EXPECT_EQ(gather_->GetVantrelLoginInfo()->User, "vantrel");
  EXPECT_EQ(gather_->GetVantrelLoginInfo()->Password, "s3 cret");
  EXPECT_EQ(receiver_.Posts(ip1), 1);
  EXPECT_EQ(receiver_.Posts(ip2), 1);

  // Within 10 seconds no host is asked again; later changes on a host wait for
  // the next gather.
  Install(1, {{"redis", "7.0.0"}});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto cached = gather_->GatherPkg();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(Versions(cached->at(ip2)).at("redis"), "6.0.0");
  EXPECT_EQ(receiver_.Posts(ip1) + receiver_.Posts(ip2), 2);

  std::this_thread::sleep_for(std::chrono::seconds(6));
  auto fresh = gather_->GatherPkg();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(Versions(fresh->at(ip2)).at("redis"), "7.0.0");
  EXPECT_EQ(receiver_.Posts(ip1), 2);
  EXPECT_EQ(receiver_.Posts(ip2), 2);
}

TEST_F(GatherHostsTest, FailedCollectIsAnErrorAndTheNextCallGathersAgain) {
  const std::string ip1 = hosts_->Host(0).ip, ip2 = hosts_->Host(1).ip;
  receiver_.Refuse({ip2});
  auto failed = gather_->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("out:"), std::string::npos) << failed.error().Text();

  receiver_.Refuse({});
  auto again = gather_->GatherPkg();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(receiver_.Posts(ip1), 2);
  EXPECT_EQ(receiver_.Posts(ip2), 2);
}

}  // namespace
}  // namespace internal::deliver::deploy
