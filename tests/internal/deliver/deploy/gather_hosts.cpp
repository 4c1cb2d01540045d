// The gatherer on two real hosts: the SSH worker runs the shipped worker
// script's collect on each, and the hosts post their inventories to the
// fake of the service's report routes, which hands them to the gatherer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/command/local.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/deliver/deploy/worker/ssh_worker.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/host_configs.h"
#include "tests/testing/host_reports.h"
#include "tests/testing/host_store.h"
#include "tests/testing/installed_packages.h"
#include "tests/testing/temp_dir.h"
#include "tools/hosts/ssh_hosts.h"

namespace internal::deliver::deploy {
namespace {

using tools::hosts::SshHosts;

// The SSH hosts start once per suite and are shared by all tests. Each test gets a fresh temp
// directory, report server, host store and gatherer.
class GatherHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = SshHosts::Start();
    ASSERT_TRUE(started) << started.error().Text();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    hosts_ = started->release();
  }
  static void TearDownTestSuite() {
    delete hosts_;
    hosts_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(hosts_, nullptr);
    // The scripts and tools come from the tree named by MERIX_SOURCE_DIR, or from the current
    // directory when it is unset.
    const char* src = std::getenv("MERIX_SOURCE_DIR");
    worker::PathConfig path;
    path.RemoteMerxDir = hosts_->RemoteMerxDir();
    path.ScriptsDir = std::string(src ? src : ".") + "/scripts";
    path.ToolsDir = std::string(src ? src : ".") + "/tools";
    path.StaticDir = tmp_.path() + "/static";
    path.DataDir = tmp_.path() + "/data";

    // The store gets the host list in the form KeyAndPasswordHosts builds from the running hosts.
    storage_.SetHosts(tests::testing::KeyAndPasswordHosts(*hosts_));
    for (const auto& h : hosts_->Hosts()) {
      // Empty the mounted directories; replacing them would detach the hosts' mounts.
      (void)command::ExecShell("rm -rf " + h.dir + "/vantrel/* " + h.dir + "/vantrel/.merx*");
    }
    // These installs are the inventories the tests expect: mysql and python on host 0, and redis
    // on host 1.
    Install(0, {{"mysql", "5.7.1"}, {"python", "3.9.0"}});
    Install(1, {{"redis", "6.0.0"}});
    // The login file is written only on host 0. The test expects user "vantrel" and the password
    // text after the label, spaces included.
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(hosts_->Host(0).OnMachine("/usr/local/vantrel/vantrel_info.txt"),
                                          "url: https://127.0.0.2\npassword: s3 cret\n", 0644));

    // The worker is given the report server's port so that each host's collect posts its inventory
    // to reports_.
    auto wrk = std::make_shared<worker::SshWorker>(
        path, reports_.Port(), slog::NewNop(), storage_.store(),
        std::make_shared<worker::InitEnv>("127.0.0.1", command::ClientOptions{hosts_->KnownHostsFile()}));
    gather_ = NewGather(wrk, slog::NewNop(), storage_.store());
    // Forwarding can start only once gather_ exists, because posts go straight to it.
    reports_.ForwardTo(gather_);
  }

  void Install(size_t host, const std::vector<std::pair<std::string, std::string>>& pkgs) {
    ASSERT_TRUE(tests::testing::InstallPackages(hosts_->Host(host), pkgs));
  }

  // Maps each package name to its version. When a name repeats, the last version wins.
  static std::map<std::string, std::string> Versions(const worker::Packages& pkgs) {
    std::map<std::string, std::string> out;
    for (const auto& p : pkgs) out[p->Name] = p->Version;
    return out;
  }

  static SshHosts* hosts_;
  tests::testing::TempDir tmp_;
  tests::testing::HostReports reports_;
  tests::testing::HostStore storage_;
  std::shared_ptr<Gather> gather_;
};
SshHosts* GatherHostsTest::hosts_ = nullptr;

// Timeline of the test: the first gather makes one post per host. At 5 s the cached result is
// still within the 10 s window, so it shows redis 6.0.0 and there are still 2 posts in all. At 11
// s the window has passed, so both hosts are asked again and the new redis 7.0.0 appears.
TEST_F(GatherHostsTest, CollectsEveryHostAndReusesTheResultForTenSeconds) {
  const std::string ip1 = hosts_->Host(0).ip, ip2 = hosts_->Host(1).ip;
  auto first = gather_->GatherPkg();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(Versions(first->at(ip1)), (std::map<std::string, std::string>{{"mysql", "5.7.1"}, {"python", "3.9.0"}}));
  EXPECT_EQ(Versions(first->at(ip2)), (std::map<std::string, std::string>{{"redis", "6.0.0"}}));
  EXPECT_EQ(gather_->GetVantrelLoginInfo()->User, "vantrel");
  EXPECT_EQ(gather_->GetVantrelLoginInfo()->Password, "s3 cret");
  EXPECT_EQ(reports_.PostsFrom(ip1), 1);
  EXPECT_EQ(reports_.PostsFrom(ip2), 1);

  // Within 10 seconds no host is asked again; later changes on a host wait for
  // the next gather.
  Install(1, {{"redis", "7.0.0"}});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto cached = gather_->GatherPkg();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(Versions(cached->at(ip2)).at("redis"), "6.0.0");
  EXPECT_EQ(reports_.PostsFrom(ip1) + reports_.PostsFrom(ip2), 2);

  std::this_thread::sleep_for(std::chrono::seconds(6));
  auto fresh = gather_->GatherPkg();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(Versions(fresh->at(ip2)).at("redis"), "7.0.0");
  EXPECT_EQ(reports_.PostsFrom(ip1), 2);
  EXPECT_EQ(reports_.PostsFrom(ip2), 2);
}

// Refusing ip2's post makes the collect on that host fail, and the error carries the collect's
// "out:" text. No result is kept, so the next call gathers again. The refused post still counts,
// which is why each host shows 2 posts.
TEST_F(GatherHostsTest, FailedCollectIsAnErrorAndTheNextCallGathersAgain) {
  const std::string ip1 = hosts_->Host(0).ip, ip2 = hosts_->Host(1).ip;
  reports_.Refuse({ip2});
  auto failed = gather_->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("out:"), std::string::npos) << failed.error().Text();

  reports_.Refuse({});
  auto again = gather_->GatherPkg();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(reports_.PostsFrom(ip1), 2);
  EXPECT_EQ(reports_.PostsFrom(ip2), 2);
}

}  // namespace
}  // namespace internal::deliver::deploy
