/*
 * Checks the GlobalStatus stage machine, which moves none → env_check → get_pkg → deploy and can
 * return to none. Each case reaches a starting stage by replaying the forward entries, then makes
 * one Enter call and compares the result and the stage afterwards. Every refusal is checked as a
 * 400 API status with a fixed code, code name and message, both straight from the Result and after
 * conversion at the HTTP boundary. A last test fires sixteen concurrent entries at one machine to
 * show that the check and the move happen as one step.
 */
#include "internal/status/stage_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/gerr/api_status.h"
#include "kit/gerr/builder.h"

namespace internal::status {
namespace {

using kit::gerr::Result;

// Names the four entry calls so a table row can choose one; Call maps each to its GlobalStatus
// method.
enum class Method { kEnvCheck, kGetPkg, kDeploy, kNone };

Result<void> Call(GlobalStatus& status, Method method) {
  switch (method) {
    case Method::kEnvCheck: return status.EnterEnvCheck();
    case Method::kGetPkg: return status.EnterGetPkg();
    case Method::kDeploy: return status.EnterDeploy();
    case Method::kNone: return status.EnterNone();
  }
  return {};
}

// A machine brought to `stage` along the forward path.
void MoveTo(GlobalStatus& status, std::string_view stage) {
  const std::string_view order[] = {kStageNone, kStageEnvCheck, kStageGetPkg, kStageDeploy};
  const Method steps[] = {Method::kEnvCheck, Method::kGetPkg, Method::kDeploy};
  // Each step taken is the entry that leaves order[i]. For example, reaching get_pkg calls
  // EnterEnvCheck (order[0] is none) and EnterGetPkg (order[1] is env_check), then stops at
  // order[2]. Reaching none makes no call.
  for (int i = 0; order[i] != stage; ++i) ASSERT_TRUE(Call(status, steps[i]).has_value());
  ASSERT_EQ(status.GetStatus(), stage);
}

TEST(GlobalStatusTest, StartsAtNone) {
  GlobalStatus status;
  EXPECT_EQ(status.GetStatus(), "none");
}

TEST(GlobalStatusTest, TransitionTable) {
  // Message for a repeated entry into the stage the machine already holds; the concurrency test
  // below matches the same text.
  constexpr const char* kAgain = "任务已启动，请刷新页面!";
  struct Case {
    Method method;
    std::string_view from;
    std::string_view to;  // stage afterwards
    const char* refusal;  // null when the call succeeds
  };
  const Case cases[] = {
      {Method::kEnvCheck, kStageNone, kStageEnvCheck, nullptr},
      {Method::kEnvCheck, kStageEnvCheck, kStageEnvCheck, kAgain},
      {Method::kEnvCheck, kStageGetPkg, kStageGetPkg, "只有none的stage才可以进入env_check"},
      {Method::kEnvCheck, kStageDeploy, kStageDeploy, "只有none的stage才可以进入env_check"},
      {Method::kGetPkg, kStageNone, kStageNone, "只有env_check的stage才可以进入get_pkg"},
      {Method::kGetPkg, kStageEnvCheck, kStageGetPkg, nullptr},
      {Method::kGetPkg, kStageGetPkg, kStageGetPkg, kAgain},
      {Method::kGetPkg, kStageDeploy, kStageDeploy, "只有env_check的stage才可以进入get_pkg"},
      {Method::kDeploy, kStageNone, kStageNone, "只有get_pkg的stage才可以进入deploy"},
      {Method::kDeploy, kStageEnvCheck, kStageEnvCheck, "只有get_pkg的stage才可以进入deploy"},
      {Method::kDeploy, kStageGetPkg, kStageDeploy, nullptr},
      {Method::kDeploy, kStageDeploy, kStageDeploy, kAgain},
      {Method::kNone, kStageNone, kStageNone, nullptr},
      {Method::kNone, kStageEnvCheck, kStageNone, nullptr},
      {Method::kNone, kStageGetPkg, kStageGetPkg, "只有deploy或者env_check的stage才可以进入none"},
      {Method::kNone, kStageDeploy, kStageNone, nullptr},
  };
  // Each row starts from a new machine, so no row depends on the one before. A refusal must leave
  // the stage where it was, which is why every refused row has to equal from.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("method ") + std::to_string(static_cast<int>(c.method)) + " from " + std::string(c.from));
    GlobalStatus status;
    MoveTo(status, c.from);
    auto result = Call(status, c.method);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      auto api = result.error().AsApiStatus();
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status(), 400);
      EXPECT_EQ(api->Data()["code"], 100001);
      EXPECT_EQ(api->Data()["codeExplain"], "ERR_FAILED_PRECONDITION");
      EXPECT_EQ(api->Data()["error"], c.refusal);
    }
    EXPECT_EQ(status.GetStatus(), c.to);
  }
}

TEST(GlobalStatusTest, RefusalKeepsItsStatusAtTheHttpBoundary) {
  GlobalStatus status;
  auto result = status.EnterDeploy();
  ASSERT_FALSE(result.has_value());
  auto api = kit::gerr::ToApiError(result.error());
  EXPECT_EQ(api->Status(), 400);
  EXPECT_EQ(
      api->Data().dump(),
      R"({"code":100001,"codeExplain":"ERR_FAILED_PRECONDITION","error":"只有get_pkg的stage才可以进入deploy","data":null})");
}

TEST(GlobalStatusTest, ConcurrentEntriesLetExactlyOneThrough) {
  GlobalStatus status;
  std::atomic<int> entered{0}, refusedAsStarted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto result = status.EnterEnvCheck();
      if (result)
        ++entered;
      else if (result.error().AsApiStatus()->Data()["error"] == "任务已启动，请刷新页面!")
        ++refusedAsStarted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(refusedAsStarted.load(), 15);
  EXPECT_EQ(status.GetStatus(), "env_check");
}

}  // namespace
}  // namespace internal::status
