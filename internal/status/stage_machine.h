#pragma once
// The installation's process-wide stage: none -> env_check -> get_pkg ->
// deploy, one step at a time, and back to none from env_check or deploy (never
// from get_pkg). The stage lives in memory only.
//
// Every method is one atomic step under one mutex, so of two concurrent calls
// moving to the same stage exactly one succeeds; the other is refused with the
// "already started" text. Refusals are failed-precondition API errors and leave
// the stage unchanged.

#include <mutex>
#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace internal::status {

// The stage names; they equal the value names of the statuses reply's enum.
inline constexpr std::string_view kStageNone = "none";
inline constexpr std::string_view kStageEnvCheck = "env_check";
inline constexpr std::string_view kStageGetPkg = "get_pkg";
inline constexpr std::string_view kStageDeploy = "deploy";

class IGlobalStatus {
 public:
  virtual ~IGlobalStatus() = default;
  virtual kit::gerr::Result<void> EnterDeploy() = 0;
  virtual kit::gerr::Result<void> EnterEnvCheck() = 0;
  virtual kit::gerr::Result<void> EnterGetPkg() = 0;
  virtual kit::gerr::Result<void> EnterNone() = 0;
  virtual std::string GetStatus() = 0;
};

class GlobalStatus : public IGlobalStatus {
 public:
  GlobalStatus() = default;

  kit::gerr::Result<void> EnterDeploy() override;
  kit::gerr::Result<void> EnterEnvCheck() override;
  kit::gerr::Result<void> EnterGetPkg() override;
  kit::gerr::Result<void> EnterNone() override;
  std::string GetStatus() override;

 private:
  std::mutex mutex_;  // guards stage_
  std::string stage_{kStageNone};
};

}  // namespace internal::status
