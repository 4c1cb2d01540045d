// The deployment runs: their start, progress and retry.
#include "creator/service.h"

#include <fmt/format.h>

#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/progress.h"
#include "slog/context/context.h"

namespace creator {

using internal::creator::kErrRetryRunner;
using slog::context::LoggerOr;

Result<message::CreateRunnerResponse> creatorService::CreateRunner(const Context& ctx,
                                                                   const message::CreateRunnerRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  // The runner is started with the service's worker and its ID returned; a failure is logged and
  // passed on.
  auto id = runState_->RunRunner(ctx, *deps_.worker);
  if (!id) {
    LoggerOr(ctx, deps_.logger)->Errorf("generate runnerID fail, {}", id.error().Text());
    return std::unexpected(id.error());
  }
  message::CreateRunnerResponse reply;
  reply.set_runnerid(*id);
  return reply;
}

Result<message::GetRunnerProgressResponse> creatorService::GetRunnerProgress(
    const Context& ctx, const message::GetRunnerProgressRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return std::unexpected(ok.error());
  auto progress = runState_->DeployControl().GetProgress();
  if (!progress) return std::unexpected(progress.error());
  std::string msg = progress->ToMsg();
  // Only a finished install run reports customer info and appends vantrel info; the org must be
  // readable even when the report is not claimed, else the poll fails.
  if (progress->Status == internal::deliver::deploy::kStatusDone && runState_->Info().IsInstall()) {
    auto org = deps_.storage->GetOrg();
    if (!org) return std::unexpected(org.error());
    // ClaimCustomerReport decides whether this poll makes the report for this creator; otherwise
    // it goes straight to the message.
    if (runState_->ClaimCustomerReport(req.creatorid())) {
      // Finished on every way out, so that a report cut short is tried again.
      struct Outcome {
        internal::creator::RunState& state;
        const std::string& creatorID;
        bool made = false;
        ~Outcome() { state.FinishCustomerReport(creatorID, made); }
      } outcome{*runState_, req.creatorid()};
      auto provider = runState_->Info().infoProvider;
      // Without an info provider the report counts as made; an "instance already exists" error
      // counts as made too.
      auto reported = provider ? provider->ReportCustomerInfo(withLogger(ctx), *org) : Result<void>{};
      outcome.made = reported || reported.error().Is(internal::cmdb::InstanceAlreadyExists());
      if (!outcome.made) {
        LoggerOr(ctx, deps_.logger)->Errorf("report customer info fail, {}", reported.error().Text());
      }
    }
    // The vantrel info is appended on every finished install poll, whether or not it claimed the
    // report.
    msg = fmt::format("{}\n{}", msg, deps_.gather->GetVantrelInfo());
  }
  message::GetRunnerProgressResponse reply;
  reply.mutable_progress()->set_status(progress->Status);
  reply.mutable_progress()->set_msg(msg);
  return reply;
}

Result<void> creatorService::RetryRunner(const Context& ctx, const message::RetryRunnerRequest& req) {
  if (auto ok = checkRun(ctx, req.creatorid()); !ok) return ok;
  // The runner checks that the deployment failed and starts it again in one
  // step, so that two retries at once start one deployment.
  auto retried = runState_->RetryRunner(ctx);
  // Only the kErrRetryRunner error is logged here; every result, success or not, is returned as it
  // is.
  if (!retried && retried.error().Text() == kErrRetryRunner) {
    LoggerOr(ctx, deps_.logger)->Errorf("retry runner [runnerID={}] fail, {}", req.runnerid(), kErrRetryRunner);
  }
  return retried;
}

}  // namespace creator
