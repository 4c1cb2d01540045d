/*
 * Each scripted method appends its name to calls, so tests can check the order of steps, and keeps
 * the arguments worth checking. Answers come from public fields: the online state, the releases,
 * an optional filtered list, a queue of progress replies and a hook run inside StartDownloader.
 * The fixed ids "creator-1" and "downloader-1" are what the builder then passes to
 * GetDownloadProgress, which records both. Progress builds a reply from a short list of component
 * states.
 */
#pragma once
// A scripted CreatorServiceLogic for the build run: the answers of the steps
// the builder drives are set by the test, the calls are recorded, and every
// operation the builder never uses fails.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "creator/service_interfaces.h"

namespace internal::pkgbuilder::testing {

using creator::Context;
using creator::Result;
namespace m = ::message;

class ScriptedCreatorService : public creator::CreatorServiceLogic {
 public:
  // CheckOnlineMode's answer; false makes the builder stop after that first call.
  bool online = true;
  // Returned as is by GetReleasePackageInstanceWithClusterSize, whatever the cluster size.
  std::vector<creator::ReleasePackageInstance> releases;
  // Empty: FilterFeedback answers `releases` unchanged.
  std::optional<std::vector<creator::ReleasePackageInstance>> filtered;
  std::deque<m::GetDownloadProgressResponse> progress;  // one per poll; the last repeats
  std::function<void()> onStartDownloader;              // e.g. fills the static directory
  // Method names in call order; GetDownloadProgress entries also carry the two ids it was given.
  std::vector<std::string> calls;
  // Starts as upgrade, so an install test shows that CreateCreator was sent the install action.
  m::Creator_Action createdAction = m::Creator_Action_upgrade;
  bool isInstallAsked = false;
  // Stays -1 until the release query is made.
  int clusterSizeAsked = -1;

  Result<m::CheckOnlineModeResponse> CheckOnlineMode(const Context&) override {
    calls.push_back("CheckOnlineMode");
    m::CheckOnlineModeResponse r;
    r.set_isonline(online);
    return r;
  }
  Result<m::CreateCreatorResponse> CreateCreator(const Context&, const m::CreateCreatorRequest& req) override {
    calls.push_back("CreateCreator");
    createdAction = req.creator().action();
    m::CreateCreatorResponse r;
    r.set_creatorid("creator-1");
    return r;
  }
  Result<void> DownloadLayouts() override {
    calls.push_back("DownloadLayouts");
    return {};
  }
  Result<std::vector<creator::ReleasePackageInstance>> GetReleasePackageInstanceWithClusterSize(const Context&,
                                                                                                bool isInstall,
                                                                                                int size) override {
    calls.push_back("GetReleasePackageInstanceWithClusterSize");
    isInstallAsked = isInstall;
    clusterSizeAsked = size;
    return releases;
  }
  Result<std::vector<creator::ReleasePackageInstance>> FilterFeedback(
      const Context&, const std::vector<creator::ReleasePackageInstance>& list,
      const internal::deliver::deploy::worker::Packages&) override {
    calls.push_back("FilterFeedback");
    // A set filtered list wins even when it is empty, which lets a test make nothing appear newer.
    return filtered ? *filtered : list;
  }
  Result<creator::StartedDownloader> StartDownloader(const Context&,
                                                     const std::vector<creator::ReleasePackageInstance>&) override {
    calls.push_back("StartDownloader");
    // The hook runs before the downloader id is returned, so files it writes exist before progress
    // is polled.
    if (onStartDownloader) onStartDownloader();
    return creator::StartedDownloader{"downloader-1", {}};
  }
  Result<m::GetDownloadProgressResponse> GetDownloadProgress(const Context&,
                                                             const m::GetDownloadProgressRequest& req) override {
    calls.push_back("GetDownloadProgress " + req.creatorid() + " " + req.downloaderid());
    // An empty queue fails, so a test that polls without scripting any progress gets an error.
    if (progress.empty()) return kit::gerr::Fail("no progress scripted");
    m::GetDownloadProgressResponse r = progress.front();
    // The last reply is never removed, so it answers every later poll.
    if (progress.size() > 1) progress.pop_front();
    return r;
  }

  // Not used by the builder.
  Result<m::CheckEnvResponse> CheckEnv(const Context&, const m::CheckEnvRequest&) override { return Unused(); }
  Result<void> CheckEnvPreviousStep(const Context&) override { return Unused(); }
  Result<m::CreateDownloaderResponse> CreateDownloader(const Context&, const m::CreateDownloaderRequest&) override {
    return Unused();
  }
  Result<m::CreateRunnerResponse> CreateRunner(const Context&, const m::CreateRunnerRequest&) override {
    return Unused();
  }
  Result<void> DeployReport(const Context&, const m::DeployReportRequest&) override { return Unused(); }
  Result<void> DeployVersion(const Context&, const m::DeployVersionRequest&) override { return Unused(); }
  Result<void> EnterStage(const Context&, const m::EnterStageRequest&) override { return Unused(); }
  Result<m::ExtractOfflinePkgResponse> ExtractOfflinePkg(const Context&, const m::ExtractOfflinePkgRequest&) override {
    return Unused();
  }
  Result<m::GatherPackagesInfoResponse> GatherPackagesInfo(const Context&) override { return Unused(); }
  Result<m::VantrelInfo> GetVantrelLoginInfo(const Context&) override { return Unused(); }
  Result<m::GetRunnerProgressResponse> GetRunnerProgress(const Context&, const m::GetRunnerProgressRequest&) override {
    return Unused();
  }
  Result<m::GetStatusesV2Response> GetStatusesV2(const Context&) override { return Unused(); }
  Result<m::GetUpgradePkgListResponse> GetUpgradePkgList(const Context&, const m::GetUpgradePkgListRequest&) override {
    return Unused();
  }
  Result<void> RetryDownloadComponent(const Context&, const m::RetryDownloadComponentRequest&) override {
    return Unused();
  }
  Result<void> RetryRunner(const Context&, const m::RetryRunnerRequest&) override { return Unused(); }
  Result<void> SubmitInstallInfo(const Context&, const m::SubmitInstallInfoRequest&) override { return Unused(); }
  Result<void> TerminationCreator(const Context&, const m::TerminationCreatorRequest&) override { return Unused(); }
  Result<void> UploadOfflinePkg(const Context&, const m::UploadOfflinePkgRequest&,
                                const creator::UploadedFile&) override {
    return Unused();
  }

 private:
  // Every operation the builder does not use fails with this same text.
  static std::unexpected<kit::gerr::Error> Unused() { return kit::gerr::Fail("not used by the builder"); }
};

// A progress reply: overall status and (name, status, percent) per component.
struct ComponentState {
  std::string name;
  // Per-component status as the builder tests read it: 0 done, 1 running with a percent, 2 failed,
  // 3 pending.
  int32_t status;
  // Defaults to 0, so done and pending entries can leave it out.
  int32_t percent = 0;
};
// Components are added in the order given, which is the order the printer lists them.
inline m::GetDownloadProgressResponse Progress(int32_t status, const std::vector<ComponentState>& components) {
  m::GetDownloadProgressResponse r;
  r.set_status(status);
  for (const auto& c : components) {
    auto* p = r.add_components();
    p->set_name(c.name);
    p->set_status(c.status);
    p->set_percent(c.percent);
  }
  return r;
}

}  // namespace internal::pkgbuilder::testing
