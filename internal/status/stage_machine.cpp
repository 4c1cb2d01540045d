/*
 * Each transition locks mutex_, refuses when the current stage is not the one it must follow, and
 * otherwise overwrites stage_; a refusal returns a failed-precondition error carrying one of the
 * fixed texts below.
 */
#include "internal/status/stage_machine.h"

#include "internal/apierrors/apierrors.h"

namespace internal::status {

using kit::gerr::Result;

namespace {

// The front end tells a repeated request from an out-of-order one by these texts.
constexpr const char* kAlreadyStarted = "任务已启动，请刷新页面!";
constexpr const char* kEnvCheckNeedsNone = "只有none的stage才可以进入env_check";
constexpr const char* kGetPkgNeedsEnvCheck = "只有env_check的stage才可以进入get_pkg";
constexpr const char* kDeployNeedsGetPkg = "只有get_pkg的stage才可以进入deploy";
constexpr const char* kNoneNeedsDeployOrEnvCheck = "只有deploy或者env_check的stage才可以进入none";

// Wraps the text in the API's failed-precondition error and returns it as the failed result.
std::unexpected<kit::gerr::Error> Refuse(const char* text) {
  return kit::gerr::Fail(kit::gerr::Error(apierrors::NewErrorFailedPreCondition(text)));
}

}  // namespace

Result<void> GlobalStatus::EnterEnvCheck() {
  std::lock_guard lock(mutex_);
  // The same-stage test comes first, so a repeated request gets the already-started text instead
  // of the order text.
  if (stage_ == kStageEnvCheck) return Refuse(kAlreadyStarted);
  if (stage_ != kStageNone) return Refuse(kEnvCheckNeedsNone);
  stage_ = kStageEnvCheck;
  return {};
}

Result<void> GlobalStatus::EnterGetPkg() {
  std::lock_guard lock(mutex_);
  if (stage_ == kStageGetPkg) return Refuse(kAlreadyStarted);
  if (stage_ != kStageEnvCheck) return Refuse(kGetPkgNeedsEnvCheck);
  stage_ = kStageGetPkg;
  return {};
}

Result<void> GlobalStatus::EnterDeploy() {
  std::lock_guard lock(mutex_);
  if (stage_ == kStageDeploy) return Refuse(kAlreadyStarted);
  if (stage_ != kStageGetPkg) return Refuse(kDeployNeedsGetPkg);
  stage_ = kStageDeploy;
  return {};
}

Result<void> GlobalStatus::EnterNone() {
  std::lock_guard lock(mutex_);
  // Unlike the other steps, asking for none while already at none succeeds and changes nothing.
  if (stage_ == kStageNone) return {};
  // From get_pkg this refuses.
  if (stage_ != kStageDeploy && stage_ != kStageEnvCheck) return Refuse(kNoneNeedsDeployOrEnvCheck);
  stage_ = kStageNone;
  return {};
}

std::string GlobalStatus::GetStatus() {
  std::lock_guard lock(mutex_);
  return stage_;
}

}  // namespace internal::status
