/*
 * Unit tests of Gather, driven by a FakeWorker and a clock that returns the fixture's now. Each
 * simulated collect reports packages and login text from another thread, the way the hosts would
 * during TriggerGatherPkg. The tests cover these cases: the reuse window, copying of answers,
 * failed collects, making the worker ready, an unreadable host list, stop requests, login-text
 * parsing, and ten concurrent callers sharing one collect.
 */
#include "internal/deliver/deploy/gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "tests/testing/fake_worker.h"
#include "tests/testing/temp_dir.h"

namespace internal::deliver::deploy {
namespace {

using worker::Package;
using worker::Packages;

// Every package gets version 1.0.0, since only names and counts are checked.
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

// Members are initialized in declaration order. now and wrk come first because gather uses them,
// and dir comes before store because NewStore reads dir.path().
struct GatherFixture : ::testing::Test {
  // The real store on this test's directory, with an empty host list saved.
  std::shared_ptr<storage::FileStorage> NewStore() {
    auto s = std::make_shared<storage::FileStorage>(storage::FileStorageConfig{dir.path()});
    if (!s->SaveHostConfig(storage::HostConfig{})) ADD_FAILURE() << "save the host list";
    return s;
  }

  // Tests move this clock forward by hand. After +10 the result is still reused, and after +11 a
  // new collect runs.
  std::atomic<int64_t> now{1'000'000};
  std::shared_ptr<tests::testing::FakeWorker> wrk = std::make_shared<tests::testing::FakeWorker>();
  tests::testing::TempDir dir;
  std::shared_ptr<storage::FileStorage> store = NewStore();
  std::shared_ptr<Gather> gather = NewGather(wrk, slog::NewNop(), store, [this] { return now.load(); });

  // Each collect: host 10.0.0.1 reports its packages and the login text.
  void ReportOnCollect() {
    // The report runs on its own thread and is joined before the collect returns, so the packages
    // are present when GatherPkg finishes collecting.
    wrk->onCollect = [this] {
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

// Renaming a returned package and clearing a returned list must leave the stored inventory intact.
// This shows the package objects themselves are copied, not just the map.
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

// The collect's error text comes back unchanged. Nothing is cached from the failure, so the next
// call collects again, for two collects in all.
TEST_F(GatherFixture, FailedCollectIsReturnedAndTheNextCallGathersAgain) {
  wrk->onCollect = [] { return kit::gerr::Result<void>(kit::gerr::Fail("out:boom, err:exit status 1")); };
  auto failed = gather->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "out:boom, err:exit status 1");
  ReportOnCollect();
  ASSERT_TRUE(gather->GatherPkg().has_value());
  EXPECT_EQ(wrk->collects.load(), 2);
}

// HasReady fails, so Ready is called, and its error ends the gather before any collect. Once the
// error is cleared, Ready sets ready to true and the collect runs.
TEST_F(GatherFixture, NotReadyWorkerIsMadeReadyAndItsErrorReturned) {
  wrk->ready = false;
  wrk->readyError = "please submit the installation information first";
  auto failed = gather->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "please submit the installation information first");
  EXPECT_EQ(wrk->collects.load(), 0);

  wrk->readyError.clear();
  ReportOnCollect();
  ASSERT_TRUE(gather->GatherPkg().has_value());
  EXPECT_TRUE(wrk->ready);
  EXPECT_EQ(wrk->collects.load(), 1);
}

// A corrupt host-list file fails with "decode <path>: …" and the hosts are never asked.
TEST_F(GatherFixture, UnreadableHostListStopsBeforeCollect) {
  const std::string file = dir.Write(std::string(storage::kHostConfigFile), "{not json");
  auto failed = gather->GatherPkg();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("decode " + file + ": ")) << failed.error().Text();
  EXPECT_EQ(wrk->collects.load(), 0);
}

// The first call runs with a live stop token and gathers normally. The later calls check that a
// stop ends a waiting caller, and a caller that has not started yet, with kGatherStoppedText.
TEST_F(GatherFixture, StopRequestEndsTheGatherBeforeTheHostsAreAsked) {
  ReportOnCollect();
  std::stop_source stop;
  const kit::ctx::Context ctx = kit::ctx::Background().WithStop(stop.get_token());
  ASSERT_TRUE(gather->GatherPkg(ctx).has_value());
  EXPECT_EQ(wrk->collects.load(), 1);

  // A caller stopped while another caller's gather runs: it does not collect
  // (nor take the running gather's result).
  now += 60;  // past the reuse window: the next gather collects again
  // collecting signals that the first caller's collect has started. release holds that collect
  // open so the second caller arrives while it runs.
  std::promise<void> collecting, release;
  wrk->onCollect = [&] {
    collecting.set_value();
    release.get_future().wait();
    return kit::gerr::Result<void>{};
  };
  std::thread first([&] { EXPECT_TRUE(gather->GatherPkg().has_value()); });
  collecting.get_future().wait();
  std::promise<kit::gerr::Result<ClientsPackages>> waited;
  std::thread second([&] { waited.set_value(gather->GatherPkg(ctx)); });
  // The stop comes before the collect is released, so the second caller is stopped while it waits.
  // The count stays at the first caller's one collect.
  stop.request_stop();
  release.set_value();
  first.join();
  second.join();
  auto got = waited.get_future().get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), kGatherStoppedText);
  EXPECT_EQ(wrk->collects.load(), 2);

  // Stopped before it starts: not even made ready.
  wrk->ready = false;
  auto stopped = gather->GatherPkg(ctx);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), kGatherStoppedText);
  EXPECT_EQ(wrk->CallsOf("ready").size(), 0u);
}

// Before any report the record is empty but not null. A rejected text leaves both the stored text
// and the record unchanged.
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
  // A failed Set hands back the same record pointer as before.
  EXPECT_EQ(gather->GetVantrelLoginInfo(), held);

  // A complete gather in which no host reported login information empties it.
  wrk->onCollect = [this] {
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
  // Four hosts report at once inside the single collect and also read the login text. Those calls
  // must not block while GatherPkg waits for the collect to return.
  wrk->onCollect = [this] {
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
      // A caller counts only if it saw all four hosts.
      if (got && got->size() == 4) ++complete;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(complete.load(), 10);
  // The ten callers share one collect.
  EXPECT_EQ(wrk->collects.load(), 1);
}

}  // namespace
}  // namespace internal::deliver::deploy
