// The hosts' reports: a package's deployment outcome and the versions installed.
#include "creator/service.h"

#include <fmt/format.h>

#include "creator/message/deploy_version.pb.h"
#include "internal/apierrors/apierrors.h"
#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/progress.h"
#include "kit/jsonpb/jsonpb.h"
#include "slog/context/context.h"

namespace creator {

using internal::apierrors::NewErrorInvalidArgument;
using internal::deliver::deploy::worker::Packages;
using kit::gerr::Fail;
using slog::context::LoggerOr;

namespace {

namespace worker = internal::deliver::deploy::worker;

// Replaces vantrel_info in the logged copy of a version report, so the log shows the field was set
// without its content.
constexpr char kRedacted[] = "******";

// A report from a host not in the stored host list is refused as an invalid
// argument.
Result<void> CheckSubmittedHost(const internal::storage::IStorage& storage, const std::string& ip) {
  // A failure to read the host config is treated like an unknown IP: the report is refused as an
  // invalid argument, not with the read error. The {:?} format prints the IP quoted and escaped.
  auto config = storage.GetHostConfig();
  if (config && config->FindSingleHostConfigByIp(ip) != nullptr) return {};
  return Fail(NewErrorInvalidArgument(fmt::format("ip {:?} is not a host of the submitted host list", ip)));
}

}  // namespace

// Records one host's result for one package in the run's deploy control. Status "ok" maps to done,
// "not begin" to pending, and any other text, empty included, to failed.
Result<void> creatorService::DeployReport(const Context& ctx, const message::DeployReportRequest& req) {
  const message::DeployReport& report = req.deployreport();
  if (auto ok = CheckSubmittedHost(*deps_.storage, report.ip()); !ok) return ok;
  int code = internal::deliver::deploy::kStatusFailed;
  if (report.status() == "ok") {
    code = internal::deliver::deploy::kStatusDone;
  } else if (report.status() == "not begin") {
    code = internal::deliver::deploy::kStatusPending;
  }
  // The difference is taken in 64 bits, then narrowed to int32; it is only logged.
  const auto subTime = static_cast<int32_t>(static_cast<int64_t>(report.end_time()) - report.start_time());
  LoggerOr(ctx, deps_.logger)
      ->Infof(
          "worker report, org:{}, ip:{}, pkg_name:{}, status:{}, current:{}, total:{}, start_time:{}, end_time:{}, "
          "sub_time:{}, msg:{}\n",
          report.org(), report.ip(), report.pkg_name(), report.status(), report.current(), report.total(),
          report.start_time(), report.end_time(), subTime, report.msg());
  return runState_->DeployControl().SetProgress(ctx, report.ip(), worker::PackageName(report.pkg_name()), code,
                                                report.msg());
}

// The gatherer gets the host's reported package list; vantrel info and the org are stored when
// set. The logged copy is redacted, so what is stored keeps the real value.
Result<void> creatorService::DeployVersion(const Context& ctx, const message::DeployVersionRequest& req) {
  const message::DeployVersion& version = req.deployversion();
  if (auto ok = CheckSubmittedHost(*deps_.storage, version.ip()); !ok) return ok;
  message::DeployVersion logged = version;
  if (!logged.data().vantrel_info().empty()) logged.mutable_data()->set_vantrel_info(kRedacted);
  auto text = kit::jsonpb::Marshal(logged);
  // If marshalling fails, the marshal error text is logged in place of the report.
  LoggerOr(ctx, deps_.logger)->Infof("deploy_version report:{}", text ? *text : text.error().Text());

  Packages pkgs;
  for (const message::DeployPkgVersion& entry : version.data().all_pkg()) {
    auto pkg = std::make_shared<worker::Package>();
    pkg->Name = entry.name();
    pkg->InstallPath = entry.install_path();
    pkg->Version = entry.version();
    pkg->IsStarted = entry.is_started();
    for (const message::Service& s : entry.service_list()) pkg->ServiceList.push_back(worker::Service{s.name(), 0});
    for (const message::Dependency& d : entry.dependencies()) {
      pkg->Dependencies.push_back(
          worker::NewDependency(d.name(), false, d.version(), {d.editions().begin(), d.editions().end()}));
    }
    for (const message::StartDependency& d : entry.start_dependencies()) {
      pkg->StartDependencies.push_back(
          worker::NewStartDependency(d.name(), {d.editions().begin(), d.editions().end()}));
    }
    pkgs.push_back(std::move(pkg));
  }
  // Called for every accepted report, so a report with no packages hands over an empty list.
  deps_.gather->SetClientPackages(version.ip(), std::move(pkgs));
  // A SetVantrelInfo failure is discarded; the report still succeeds.
  if (!version.data().vantrel_info().empty()) (void)deps_.gather->SetVantrelInfo(version.data().vantrel_info());
  // An org of 0 leaves the stored org untouched; otherwise SetOrg's result becomes the call's
  // result.
  if (version.org() != 0) return deps_.storage->SetOrg(version.org());
  return {};
}

}  // namespace creator
