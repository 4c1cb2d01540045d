/*
 * Exercises the progress record kept during a delivery run. It holds an overall action, status and
 * reason, and a map of hosts, each with a map of package entries. The fixture builds the record
 * through NewProgress with a clock read from an atomic, so each test controls the times the record
 * stamps. InitPackagesProgress fills in the hosts, UpdateHostDeliverProgress merges per-package
 * reports into entries by fixed rules, SetAction switches phase and resets the entries, and
 * GetProgress returns a copy that later calls do not change. ToMsg renders that copy as text, and
 * the last test runs several writers against one reader on separate threads.
 */
#include "internal/deliver/deploy/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/gerr/api_status.h"

namespace internal::deliver::deploy {
namespace {

using worker::Package;
using worker::Packages;

// Every package built here is in group logic, with an install path derived from its name. The init
// test checks that these fields are copied into each entry.
std::shared_ptr<Package> Pkg(std::string name, std::vector<std::string> ips, std::string version = "1.0.0") {
  auto pkg = std::make_shared<Package>();
  pkg->Name = std::move(name);
  pkg->Version = std::move(version);
  pkg->InstallPath = "/usr/local/vantrel/" + pkg->Name;
  pkg->Group = "logic";
  pkg->IpList = std::move(ips);
  return pkg;
}

// StartTime and EndTime are left at their defaults. MergeRules sets them per case, where zero
// means the item gives no time.
PackageProgress Item(std::string name, int status, std::string action = "", std::string msg = "") {
  PackageProgress p;
  p.Name = std::move(name);
  p.Status = status;
  p.Action = std::move(action);
  p.Msg = std::move(msg);
  return p;
}

// A record with a settable clock.
struct ProgressFixture : ::testing::Test {
  // Atomic because the clock lambda reads it, and in the concurrency test that can happen on
  // several threads at once.
  std::atomic<int64_t> now{1000};
  // The lambda captures this and loads now on every call, so assigning now moves the record's
  // clock. The record must not outlive the fixture.
  std::shared_ptr<IProgress> progress = NewProgress(slog::NewNop(), [this] { return now.load(); });

  // Reads through a fresh copy each time. at() throws if the host or package is missing, which
  // fails the test.
  PackageProgress Entry(const std::string& host, const std::string& name) {
    auto copy = progress->GetProgress();
    EXPECT_TRUE(copy.has_value());
    return copy->HostsProgress.at(host).PackageProgresses.at(name);
  }
};

TEST_F(ProgressFixture, NewRecordHasNoActionStatusRunningAndNoHosts) {
  auto copy = progress->GetProgress();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Action, "");
  EXPECT_EQ(copy->Status, kStatusRunning);
  EXPECT_TRUE(copy->HostsProgress.empty());
}

TEST_F(ProgressFixture, InitPackagesProgressMakesOnePendingDeliverEntryPerPackageAndHost) {
  // mysql is listed twice for 10.0.0.1. "nowhere" has no IPs and so adds no host, which is why
  // exactly two hosts are expected.
  Packages pkgs{Pkg("mysql", {"10.0.0.1", "10.0.0.2"}), Pkg("mysql", {"10.0.0.1"}, "2.0.0"),
                Pkg("python_linux", {"10.0.0.2"}), Pkg("nowhere", {})};
  ASSERT_TRUE(progress->InitPackagesProgress(pkgs).has_value());

  auto copy = progress->GetProgress();
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->HostsProgress.size(), 2u);
  const auto& h1 = copy->HostsProgress.at("10.0.0.1");
  EXPECT_EQ(h1.Host, "10.0.0.1");
  ASSERT_EQ(h1.PackageProgresses.size(), 1u);  // same name twice on one host: one entry, the later one
  const PackageProgress& e = h1.PackageProgresses.at("mysql");
  EXPECT_EQ(e.Version, "2.0.0");
  EXPECT_EQ(e.Status, kStatusPending);
  EXPECT_EQ(e.Action, "deliver");
  EXPECT_EQ(e.Msg, "pending...");
  // StartTime is the clock at init, which is 1000. EndTime 0 means no end has been stamped.
  EXPECT_EQ(e.StartTime, 1000);
  EXPECT_EQ(e.EndTime, 0);
  EXPECT_EQ(e.InstallPath, "/usr/local/vantrel/mysql");
  EXPECT_EQ(e.Group, "logic");
  EXPECT_EQ(copy->HostsProgress.at("10.0.0.2").PackageProgresses.size(), 2u);

  // A second call replaces the whole host map.
  ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("redis", {"10.0.0.3"})}).has_value());
  copy = progress->GetProgress();
  ASSERT_EQ(copy->HostsProgress.size(), 1u);
  EXPECT_TRUE(copy->HostsProgress.contains("10.0.0.3"));
}

TEST_F(ProgressFixture, MergeRules) {
  struct Case {
    const char* what;
    PackageProgress stored_update;  // applied first, to set the stored entry up
    PackageProgress item;
    int64_t item_start, item_end;
    int want_status;
    std::string want_action, want_msg;
    int64_t want_start, want_end;
  };
  // The entry starts as {deliver, pending, "pending...", start 1000, end 0}; the
  // set-up update runs at 1000, the item at 2000.
  const Case cases[] = {
      {"failed deliver ignores another deliver item", Item("p", 2, "deliver", "boom"), Item("p", 0, "deliver", "ok"), 0,
       0, 2, "deliver", "boom", 1000, 1000},
      {"failed deliver accepts a deploy item and restarts its times", Item("p", 2, "deliver", "boom"),
       Item("p", 1, "deploy", "deploying"), 0, 0, 1, "deploy", "deploying", 2000, 0},
      {"failed deliver accepts a report without action", Item("p", 2, "deliver", "boom"), Item("p", 0, "", "fine"), 0,
       0, 0, "deliver", "fine", 1000, 1000},
      {"status 2 without end time gets now", Item("p", 1, "deliver"), Item("p", 2, "", "bad"), 0, 0, 2, "deliver",
       "bad", 1000, 2000},
      {"status 2 with an end time keeps it", Item("p", 1, "deliver"), Item("p", 2, "", "bad"), 0, 1500, 2, "deliver",
       "bad", 1000, 1500},
      {"status 0 keeps the end time", Item("p", 2, "deploy", "x"), Item("p", 0, "", ""), 0, 0, 0, "deploy", "x", 1000,
       1000},
      {"given start and end times replace", Item("p", 1, "deliver"), Item("p", 0, "deliver", ""), 1234, 5678, 0,
       "deliver", "pending...", 1234, 5678},
      {"an empty message keeps the stored one", Item("p", 1, "deliver", "copying"), Item("p", 0, "deliver", ""), 0, 0,
       0, "deliver", "copying", 1000, 0},
      {"an item that names the stored action does not restart times", Item("p", 1, "deliver"),
       Item("p", 0, "deliver", "done"), 0, 0, 0, "deliver", "done", 1000, 0},
      // A failure never reads as the success before it.
      {"a failure without a message drops a success's message", Item("p", 0, "deliver", "deliver success..."),
       Item("p", 2, "deploy", ""), 0, 0, 2, "deploy", "failed without a message", 2000, 2000},
      {"a report of failure without a message drops it too", Item("p", 0, "deliver", "deliver success..."),
       Item("p", 2, "", ""), 0, 0, 2, "deliver", "failed without a message", 1000, 2000},
      {"a failure without a message keeps an earlier failure's reason", Item("p", 2, "deploy", "disk full"),
       Item("p", 2, "", ""), 0, 0, 2, "deploy", "disk full", 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case re-initialises at 1000, so no entry state carries over between cases. The set-up
    // update therefore stamps times at 1000.
    now = 1000;
    ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("p", {"h"}, "9.9")}).has_value());
    ASSERT_TRUE(progress->UpdateHostDeliverProgress("h", {c.stored_update}).has_value());
    now = 2000;
    PackageProgress item = c.item;
    item.StartTime = c.item_start;
    item.EndTime = c.item_end;
    // Worked case two: the stored entry is failed deliver "boom" with start 1000 and end 1000. The
    // deploy item arrives at 2000 with status 1, so the action and message are replaced, StartTime
    // becomes 2000 and EndTime goes back to 0.
    ASSERT_TRUE(progress->UpdateHostDeliverProgress("h", {item}).has_value());
    PackageProgress e = Entry("h", "p");
    EXPECT_EQ(e.Status, c.want_status);
    EXPECT_EQ(e.Action, c.want_action);
    EXPECT_EQ(e.Msg, c.want_msg);
    EXPECT_EQ(e.StartTime, c.want_start);
    EXPECT_EQ(e.EndTime, c.want_end);
    // Identity fields never change.
    EXPECT_EQ(e.Name, "p");
    EXPECT_EQ(e.Version, "9.9");
    EXPECT_EQ(e.Group, "logic");
  }
}

TEST_F(ProgressFixture, TimesBeyond2038AreKept) {
  // 2^33 seconds does not fit in 32 bits. Both times must come back unchanged as 64-bit values.
  const int64_t late = int64_t{1} << 33;  // year 2242
  now = late;
  ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("p", {"h"})}).has_value());
  // Status 2 with no end time stamps the clock, so StartTime and EndTime both equal late.
  ASSERT_TRUE(progress->UpdateHostDeliverProgress("h", {Item("p", 2)}).has_value());
  EXPECT_EQ(Entry("h", "p").StartTime, late);
  EXPECT_EQ(Entry("h", "p").EndTime, late);
}

TEST_F(ProgressFixture, UpdateOfUnknownHostFailsAndUnknownPackageIsSkipped) {
  ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("p", {"h"})}).has_value());

  // An unknown host rejects the whole call, and the error text quotes the host.
  auto bad = progress->UpdateHostDeliverProgress("10.9.9.9", {Item("p", 0)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "updateHostDeliverProgress error: `10.9.9.9` not found");

  // Inside a known host, the unknown package "ghost" is skipped without error and adds no entry.
  // The rest of the batch still applies.
  auto ok = progress->UpdateHostDeliverProgress("h", {Item("ghost", 2), Item("p", 0, "", "done")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Entry("h", "p").Status, kStatusDone);
  EXPECT_EQ(progress->GetProgress()->HostsProgress.at("h").PackageProgresses.size(), 1u);
}

TEST_F(ProgressFixture, SetActionResetsEveryEntryAndFinishSetsOverallStatus) {
  ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("a", {"h1", "h2"}), Pkg("b", {"h1"})}).has_value());
  ASSERT_TRUE(progress->UpdateHostDeliverProgress("h1", {Item("a", 0, "", "ok"), Item("b", 0)}).has_value());
  // SetAction changes only the record's Action. Every entry goes back to pending, but keeps its
  // own action and message.
  ASSERT_TRUE(progress->SetAction("deploy").has_value());

  auto copy = progress->GetProgress();
  EXPECT_EQ(copy->Action, "deploy");
  EXPECT_EQ(copy->Status, kStatusRunning);
  for (const auto& [ip, host] : copy->HostsProgress) {
    for (const auto& [name, e] : host.PackageProgresses) {
      EXPECT_EQ(e.Status, kStatusPending) << ip << " " << name;
      EXPECT_EQ(e.Action, "deliver");  // the entries' own action stays
    }
  }
  EXPECT_EQ(copy->HostsProgress.at("h1").PackageProgresses.at("a").Msg, "ok");

  // finish without failure: 0; every entry pending again.
  ASSERT_TRUE(progress->SetAction("finish").has_value());
  EXPECT_EQ(progress->GetProgress()->Status, kStatusDone);

  // finish with a failed host: 2, decided before the entries are reset; the
  // failed entry stays failed, so the text says the run failed and why.
  ASSERT_TRUE(progress->UpdateHostDeliverProgress("h2", {Item("a", 2, "", "bad")}).has_value());
  ASSERT_TRUE(progress->UpdateHostDeliverProgress("h1", {Item("a", 0, "", "ok")}).has_value());
  // The overall status is judged from the entries before they are reset. h2's failed entry is left
  // failed, while h1's successful entry returns to pending.
  ASSERT_TRUE(progress->SetAction("finish").has_value());
  copy = progress->GetProgress();
  EXPECT_EQ(copy->Status, kStatusFailed);
  EXPECT_EQ(copy->HostsProgress.at("h2").PackageProgresses.at("a").Status, kStatusFailed);
  EXPECT_EQ(copy->HostsProgress.at("h1").PackageProgresses.at("a").Status, kStatusPending);
  // With the overall status failed, the heading becomes the failure one. It is followed by the
  // failed host line and the package's reason "bad".
  EXPECT_EQ(copy->ToMsg(), "部署失败\nh2 - 部署失败：\na部署失败，错误详情：bad");
}

TEST_F(ProgressFixture, UnknownActionIsAnInternalErrorAndChangesNothing) {
  ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("a", {"h"})}).has_value());
  ASSERT_TRUE(progress->SetAction("deliver").has_value());
  ASSERT_TRUE(progress->UpdateHostDeliverProgress("h", {Item("a", 0)}).has_value());

  // The action is checked before anything is changed. The error is an API status 500 with an
  // internal code and the offending action in its text.
  auto bad = progress->SetAction("cleanup");
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().AsApiStatus(), nullptr);
  EXPECT_EQ(bad.error().AsApiStatus()->Status(), 500);
  EXPECT_EQ(bad.error().Text(), "[100011]ERR_INTERNAL: should not be here, action=cleanup");
  auto copy = progress->GetProgress();
  EXPECT_EQ(copy->Action, "deliver");
  // The entry keeps status 0 from the update above, showing the rejected call did not reset
  // entries.
  EXPECT_EQ(copy->HostsProgress.at("h").PackageProgresses.at("a").Status, kStatusDone);
}

TEST_F(ProgressFixture, SetDeliverStatusFailed) {
  // Without an argument only the status changes and Reason stays empty. With one, the text is
  // stored as Reason.
  progress->SetDeliverStatusFailed();
  EXPECT_EQ(progress->GetProgress()->Status, kStatusFailed);
  EXPECT_EQ(progress->GetProgress()->Reason, "");
  progress->SetDeliverStatusFailed("环境检查失败，错误详情:host down");
  EXPECT_EQ(progress->GetProgress()->Status, kStatusFailed);
  EXPECT_EQ(progress->GetProgress()->Reason, "环境检查失败，错误详情:host down");
}

TEST_F(ProgressFixture, CopyIsNotChangedByLaterUpdates) {
  ASSERT_TRUE(progress->InitPackagesProgress(Packages{Pkg("a", {"h"})}).has_value());
  auto before = progress->GetProgress();
  ASSERT_TRUE(progress->UpdateHostDeliverProgress("h", {Item("a", 0, "deploy", "done")}).has_value());
  ASSERT_TRUE(progress->SetAction("deploy").has_value());
  EXPECT_EQ(before->Action, "");
  // The copy taken before still shows the initial state, so GetProgress does not hand out a view
  // of the live record.
  EXPECT_EQ(before->HostsProgress.at("h").PackageProgresses.at("a").Msg, "pending...");
}

TEST(HostDeliverProgress, CountsAndStatus) {
  struct Case {
    std::vector<int> statuses;
    int want_status, want_done, want_failed;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0, 3, 0}, {{0, 1, 3}, 1, 1, 0}, {{3, 3}, 1, 0, 0}, {{0, 2, 3}, 2, 1, 1}, {{2, 2}, 2, 0, 2},
  };
  for (const Case& c : cases) {
    HostDeliverProgress host;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      host.PackageProgresses["p" + std::to_string(i)].Status = c.statuses[i];
    }
    EXPECT_EQ(host.GetStatus(), c.want_status);
    EXPECT_EQ(host.GetDonePkgs(), c.want_done);
    EXPECT_EQ(host.GetFailedPkgs(), c.want_failed);
    EXPECT_EQ(host.GetTotalPkgs(), static_cast<int>(c.statuses.size()));
  }
}

DeliverProgress OneHost(std::string action, std::vector<int> statuses, int status = kStatusRunning,
                        std::string reason = "") {
  DeliverProgress p;
  p.Action = std::move(action);
  p.Status = status;
  p.Reason = std::move(reason);
  HostDeliverProgress& host = p.HostsProgress["10.0.0.1"];
  host.Host = "10.0.0.1";
  for (size_t i = 0; i < statuses.size(); ++i) {
    PackageProgress& e = host.PackageProgresses["p" + std::to_string(i)];
    e.Name = "p" + std::to_string(i);
    e.Status = statuses[i];
    e.Msg = "m" + std::to_string(i);
  }
  return p;
}

TEST(DeliverProgressToMsg, Texts) {
  struct Case {
    DeliverProgress progress;
    std::string want;
  };
  const Case cases[] = {
      {OneHost("deliver", {0, 1, 3}), "正在传输安装包\n10.0.0.1 - 33%"},
      {OneHost("deploy", {0, 0, 3}), "正在部署\n10.0.0.1 - 66%"},
      {OneHost("deploy", {0, 0, 0}), "正在部署\n10.0.0.1 - 100%"},
      {OneHost("deploy", {3, 3, 3}), "正在部署\n10.0.0.1 - 0%"},
      {OneHost("installStartPostScript", {3}), "正在执行安装初始化数据脚本\n10.0.0.1 - 0%"},
      {OneHost("updateStartPostScript", {3}), "正在执行升级割接脚本\n10.0.0.1 - 0%"},
      {OneHost("", {0}), "\n10.0.0.1 - 100%"},
      {OneHost("finish", {3, 3}), "部署完成\n"},
      {OneHost("finish", {0, 2}), "部署完成\n10.0.0.1 - 部署失败：\np1部署失败，错误详情：m1"},
      {OneHost("deploy", {2, 0, 2}),
       "正在部署\n10.0.0.1 - 部署失败：\np0部署失败，错误详情：m0\n p2部署失败，错误详情：m2"},
      {DeliverProgress{}, "\n"},
      // A failed run says so and why; "部署完成" only for a run that succeeded.
      {OneHost("finish", {0, 2}, kStatusFailed), "部署失败\n10.0.0.1 - 部署失败：\np1部署失败，错误详情：m1"},
      {OneHost("finish", {3, 3}, kStatusDone), "部署完成\n"},
      {DeliverProgress{"", kStatusFailed, {}, "环境检查失败，错误详情:down"}, "部署失败\n环境检查失败，错误详情:down"},
      {OneHost("deploy", {0, 3}, kStatusFailed, "部署失败，错误详情：logic分组中，web被1个后续分组组件依赖"),
       "正在部署\n部署失败，错误详情：logic分组中，web被1个后续分组组件依赖\n10.0.0.1 - 50%"},
      {OneHost("deploy", {2}, kStatusFailed), "正在部署\n10.0.0.1 - 部署失败：\np0部署失败，错误详情：m0"},
      {OneHost("deploy", {0}, kStatusRunning, "not shown while running"), "正在部署\n10.0.0.1 - 100%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.progress.ToMsg(), c.want);
  }
}

TEST(DeliverProgressToMsg, HostsJoinedByNewline) {
  DeliverProgress p = OneHost("deploy", {0, 3});
  p.HostsProgress["10.0.0.2"] = OneHost("deploy", {0}).HostsProgress.at("10.0.0.1");
  p.HostsProgress["10.0.0.2"].Host = "10.0.0.2";
  const std::string msg = p.ToMsg();
  // The hosts may come out in either order, so both joinings are accepted.
  EXPECT_TRUE(msg == "正在部署\n10.0.0.1 - 50%\n10.0.0.2 - 100%" || msg == "正在部署\n10.0.0.2 - 100%\n10.0.0.1 - 50%")
      << msg;
}

TEST_F(ProgressFixture, ConcurrentWritersAndReaders) {
  Packages pkgs;
  for (int i = 0; i < 8; ++i) pkgs.push_back(Pkg("p" + std::to_string(i), {"h1", "h2"}));
  ASSERT_TRUE(progress->InitPackagesProgress(pkgs).has_value());

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Four writers each send 200 updates, alternating hosts, and switch the action every 50 updates.
  // The statuses cycle through 0 to 3, and writes to the same entries overlap.
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        std::string host = (i % 2) ? "h1" : "h2";
        (void)progress->UpdateHostDeliverProgress(host, {Item("p" + std::to_string((i + w) % 8), i % 4, "", "m")});
        if (i % 50 == 0) (void)progress->SetAction(w % 2 ? "deliver" : "deploy");
      }
    });
  }
  // Copies and renders until the writers stop, so reads interleave with writes.
  std::thread reader([&] {
    while (!stop) {
      auto copy = progress->GetProgress();
      if (copy) (void)copy->ToMsg();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  // After the races h1 still has all 8 entries: concurrent updates neither add nor lose entries.
  EXPECT_EQ(progress->GetProgress()->HostsProgress.at("h1").GetTotalPkgs(), 8);
}

}  // namespace
}  // namespace internal::deliver::deploy
