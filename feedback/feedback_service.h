#pragma once
// The feedback call: what is installed where on the platform's hosts, with the
// installation's organisation number and an event identifier. The operator
// saves the reply's `data` as the feedback file that kestrav reads.
//
// Thread safety: one feedbackService serves every request task; calls may run
// at once (the gatherer serialises the gathers and hands each caller a copy).

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "feedback/message/feedback.pb.h"
#include "internal/deliver/deploy/gather.h"
#include "internal/storage/storage.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace feedback {

inline constexpr std::string_view kGatherPkgErrorLog = "gather pkg error, err={}";
inline constexpr std::string_view kGatherPkgError = "收集现网组件状态失败，错误详情：{}";

class FeedbackService {
 public:
  virtual ~FeedbackService() = default;
  virtual kit::gerr::Result<message::Feedback> CollectFeedback(const kit::ctx::Context& ctx) = 0;
};

class feedbackService final : public FeedbackService {
 public:
  // The action ("install", "upgrade") of the current run record; empty when
  // there is no run.
  using RunAction = std::function<std::string()>;
  // The current time, as Unix seconds; written in local time.
  using Now = std::function<std::time_t()>;

  feedbackService(
      std::shared_ptr<internal::deliver::deploy::Gather> gather, slog::LoggerPtr logger,
      std::shared_ptr<internal::storage::IStorage> storage, RunAction runAction,
      Now now = [] { return std::time(nullptr); });

  // Gathers (or reuses a gather at most 10 s old), reads the organisation
  // number and builds the record. A gather failure is an internal error
  // (500, 100011); a store failure is returned unchanged.
  kit::gerr::Result<message::Feedback> CollectFeedback(const kit::ctx::Context& ctx) override;

 private:
  message::Feedback getFeedback(int64_t org, const internal::deliver::deploy::ClientsPackages& pkgs) const;

  std::shared_ptr<internal::deliver::deploy::Gather> gather_;
  slog::LoggerPtr logger_;
  std::shared_ptr<internal::storage::IStorage> storage_;
  RunAction runAction_;
  Now now_;
};

// "<org>-YYYYMMDDhhmmss-XXXXXXXX": the time in local time, then eight random
// letters and digits.
std::string NewEventId(int64_t org, std::time_t when);

}  // namespace feedback
