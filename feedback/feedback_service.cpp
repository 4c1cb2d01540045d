/*
 * Builds the feedback record. CollectFeedback first gathers the packages installed on each host,
 * then reads the organisation number from storage. getFeedback then stamps an event identifier
 * from the injected clock, sets the install flag from the injected run-action getter, and turns
 * every host and package pair into a JSON details object converted to a protobuf Struct. The
 * injected Now and RunAction let callers fix the time and run state.
 */
#include "feedback/feedback_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/apierrors/apierrors.h"
#include "internal/creator/run_values.h"
#include "internal/random/random.h"
#include "kit/protobuf/protostruct/protostruct.h"

namespace feedback {

using kit::gerr::Result;

namespace {

// One host's one package in the record; every field is written, the six the
// call does not fill at their zero values.
nlohmann::json Detail(int64_t org, const std::string& ip, const internal::deliver::deploy::worker::Package& pkg) {
  return {{"eventId", ""},
          {"org", org},
          {"ip", ip},
          {"component", pkg.Name},
          {"installPath", pkg.InstallPath},
          {"fromVersion", pkg.Version},
          {"toVersion", ""},
          {"startTime", 0},
          {"endTime", 0},
          {"log", ""},
          {"status", ""}};
}

}  // namespace

feedbackService::feedbackService(std::shared_ptr<internal::deliver::deploy::Gather> gather, slog::LoggerPtr logger,
                                 std::shared_ptr<internal::storage::IStorage> storage, RunAction runAction, Now now)
    : gather_(std::move(gather)),
      logger_(std::move(logger)),
      storage_(std::move(storage)),
      runAction_(std::move(runAction)),
      now_(std::move(now)) {}

std::string NewEventId(int64_t org, std::time_t when) {
  // localtime_r fills a caller-owned tm, so concurrent calls share no static buffer. tm_year
  // counts from 1900 and tm_mon from 0, hence the offsets. For org 7, the result is "7-", then
  // fourteen digits, a dash and eight random characters.
  std::tm local{};
  ::localtime_r(&when, &local);
  return fmt::format("{}-{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}-{}", org, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, internal::random::NewRandomString(8));
}

Result<message::Feedback> feedbackService::CollectFeedback(const kit::ctx::Context& ctx) {
  auto pkgs = gather_->GatherPkg(ctx);
  if (!pkgs) {
    // The gather error is both logged and carried, formatted into the internal API error's
    // message. A storage error is passed on as it is.
    logger_->Errorf(kGatherPkgErrorLog, pkgs.error().Text());
    return kit::gerr::Fail(
        internal::apierrors::NewErrorInternal(fmt::format(fmt::runtime(kGatherPkgError), pkgs.error().Text())));
  }
  auto org = storage_->GetOrg();
  if (!org) return std::unexpected(org.error());
  return getFeedback(*org, *pkgs);
}

message::Feedback feedbackService::getFeedback(int64_t org,
                                               const internal::deliver::deploy::ClientsPackages& pkgs) const {
  message::Feedback fb;
  fb.set_eventid(NewEventId(org, now_()));
  // An empty getter gives false without being called. Otherwise only the install action sets the
  // flag, and any other action or an empty string clears it.
  fb.set_install(runAction_ && runAction_() == internal::creator::kActionInstall);
  fb.set_org(static_cast<int32_t>(org));

  // Keyed "<ip>_<package>": a later package of the same name on a host replaces
  // the earlier one.
  nlohmann::json details = nlohmann::json::object();
  for (const auto& [ip, list] : pkgs)
    for (const auto& pkg : list)
      if (pkg) details[ip + "_" + pkg->Name] = Detail(org, ip, *pkg);
  // If the Struct conversion fails, the record still goes out, just without details, instead of
  // failing the call.
  if (auto s = kit::protobuf::protostruct::ToStruct(details)) *fb.mutable_details() = std::move(*s);

  logger_->Infof("feedback: {}", fb.ShortDebugString());
  return fb;
}

}  // namespace feedback
