#include "internal/deliver/deploy/gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/internal/deliver/deploy/fake_worker.h"

namespace internal::deliver::deploy {
namespace {

using worker::Package;
using worker::Packages;

Packages Installed(std::vector<std::string> names) {
  Packages out;
  for (auto& n : names) {
    auto p = std::make_shared<Package>();
    p->Name = std::move(n);
    p->Version = "1.0.0";
    out.push_back(p);
  }
  return out;
}

// A store that only answers the host list.
class HostListStore final : public storage::IStorage {
 public:
  kit::gerr::Result<storage::HostConfig> GetHostConfig() const override {
    if (fail) return kit::gerr::Fail("no host list");
    return storage::HostConfig{};
  }
  kit::gerr::Result<bool> GetInstallDone() const override { return false; }
  kit::gerr::Result<int64_t> GetOrg() const override { return int64_t{1}; }
  kit::gerr::Result<void> SaveHostConfig(const storage::HostConfig&) const override { return {}; }
  kit::gerr::Result<void> SetInstallDone() const override { return {}; }
  kit::gerr::Result<void> SetOrg(int64_t) const override { return {}; }
  std::atomic<bool> fail{false};
};

struct GatherFixture : ::testing::Test {
  std::atomic<int64_t> now{1'000'000};
  std::shared_ptr<FakeWorker> wrk = std::make_shared<FakeWorker>();
  std::shared_ptr<HostListStore> store = std::make_shared<HostListStore>();
  std::shared_ptr<Gather> gather = NewGather(wrk, slog::NewNop(), store, [this] { return now.load(); });

  // Each collect: host 10.0.0.1 reports its packages and the login text.
  void ReportOnCollect() {
    wrk->on_collect = [this] {
      std::thread host([this] {
        gather->SetClientPackages("10.0.0.1", Installed({"mysql", "python"}));
        (void)gather->SetVantrelInfo("url: x\npassword: pw");
      });
      host.join();
      return kit::gerr::Result<void>{};
    };
  }
};

TEST_F(GatherFixture, CompleteGatherIsReusedForTenSeconds) {
  ReportOnCollect();
  auto first = gather->GatherPkg();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at("10.0.0.1").size(), 2u);
  EXPECT_EQ(wrk->collects.load(), 1);
  EXPECT_EQ(gather->GetVantrelLoginInfo()->Password, "pw");

  // A report between gathers shows in the reused answer.
  gather->SetClientPackages("10.0.0.2", Installed({"redis"}));
  now += 10;
  auto second = gather->GatherPkg();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(wrk->collects.load(), 1);
  EXPECT_EQ(second->size(), 2u);

  now += 1;
  auto third = gather->GatherPkg();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(wrk->collects.load(), 2);
  EXPECT_EQ(third->size(), 1u);  // the inventory starts empty at each gather
}

TEST_F(GatherFixture, AnswerIsACopy) {
  ReportOnCollect();
  auto first = gather->GatherPkg();
  ASSERT_TRUE(first.has_value());
  first->at("10.0.0.1")[0]->Name = "renamed";
  first->at("10.0.0.1").clear();
  auto again = gather->GatherPkg();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->at("10.0.0.1").size(), 2u);
  EXPECT_EQ(again->at("10.0.0.1")[0]->Name, "mysql");
}

TEST_F(GatherFixture, FailedCollectIsReturnedAndTheNextCallGathersAgain) {
  wrk->on_collect = [] { return kit::gerr::Result<void>(kit::gerr::Fail("out:boom, err:exit status 1")); };
  auto failed = gather->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "out:boom, err:exit status 1");
  ReportOnCollect();
  ASSERT_TRUE(gather->GatherPkg().has_value());
  EXPECT_EQ(wrk->collects.load(), 2);
}

TEST_F(GatherFixture, NotReadyWorkerIsMadeReadyAndItsErrorReturned) {
  wrk->ready = false;
  wrk->ready_error = "please submit the installation information first";
  auto failed = gather->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "please submit the installation information first");
  EXPECT_EQ(wrk->collects.load(), 0);

  wrk->ready_error.clear();
  ReportOnCollect();
  ASSERT_TRUE(gather->GatherPkg().has_value());
  EXPECT_TRUE(wrk->ready);
  EXPECT_EQ(wrk->collects.load(), 1);
}

TEST_F(GatherFixture, UnreadableHostListStopsBeforeCollect) {
  store->fail = true;
  auto failed = gather->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "no host list");
  EXPECT_EQ(wrk->collects.load(), 0);
}

TEST_F(GatherFixture, LoginInformation) {
  // Nothing collected yet: an empty record, never null.
  ASSERT_NE(gather->GetVantrelLoginInfo(), nullptr);
  EXPECT_EQ(gather->GetVantrelInfo(), "");

  ASSERT_TRUE(gather->SetVantrelInfo("password: one").has_value());
  auto held = gather->GetVantrelLoginInfo();
  auto bad = gather->SetVantrelInfo("no label here");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "vantrel info format error, not found password");
  EXPECT_EQ(gather->GetVantrelInfo(), "password: one");
  EXPECT_EQ(gather->GetVantrelLoginInfo(), held);

  // A complete gather in which no host reported login information empties it.
  wrk->on_collect = [this] {
    gather->SetClientPackages("10.0.0.1", Installed({"mysql"}));
    return kit::gerr::Result<void>{};
  };
  ASSERT_TRUE(gather->GatherPkg().has_value());
  EXPECT_EQ(gather->GetVantrelInfo(), "");
  EXPECT_EQ(gather->GetVantrelLoginInfo()->User, "");
  EXPECT_EQ(held->Password, "one");  // a record handed out never changes
}

// Ten callers at once while the hosts report from other threads: one collect,
// everybody gets the inventory, nobody deadlocks.
TEST_F(GatherFixture, ConcurrentCallersShareOneCollect) {
  wrk->on_collect = [this] {
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) {
      hosts.emplace_back([this, h] {
        gather->SetClientPackages("10.0.0." + std::to_string(h + 1), Installed({"a", "b"}));
        (void)gather->SetVantrelInfo("password: p" + std::to_string(h));
        (void)gather->GetVantrelInfo();
      });
    }
    for (auto& t : hosts) t.join();
    return kit::gerr::Result<void>{};
  };
  std::vector<std::thread> callers;
  std::atomic<int> complete{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      auto got = gather->GatherPkg();
      if (got && got->size() == 4) ++complete;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(complete.load(), 10);
  EXPECT_EQ(wrk->collects.load(), 1);
}

}  // namespace
}  // namespace internal::deliver::deploy
