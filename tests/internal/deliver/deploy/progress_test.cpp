#include "internal/deliver/deploy/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/gerr/api_status.h"

namespace internal::deliver::deploy {
namespace {

[[maybe_unused]] PackageProgress Item(std::string name, int status, std::string action = "", std::string msg = "") {
  PackageProgress p;
  p.Name = std::move(name);
  p.Status = status;
  p.Action = std::move(action);
  p.Msg = std::move(msg);
  return p;
}

// A record with a settable clock.
struct ProgressFixture : ::testing::Test {
  std::atomic<int64_t> now{1000};
  std::shared_ptr<IProgress> progress = NewProgress(slog::NewNop(), [this] { return now.load(); });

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

TEST_F(ProgressFixture, SetDeliverStatusFailed) {
  progress->SetDeliverStatusFailed();
  EXPECT_EQ(progress->GetProgress()->Status, kStatusFailed);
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

DeliverProgress OneHost(std::string action, std::vector<int> statuses) {
  DeliverProgress p;
  p.Action = std::move(action);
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
  EXPECT_TRUE(msg == "正在部署\n10.0.0.1 - 50%\n10.0.0.2 - 100%" || msg == "正在部署\n10.0.0.2 - 100%\n10.0.0.1 - 50%")
      << msg;
}


}  // namespace
}  // namespace internal::deliver::deploy
