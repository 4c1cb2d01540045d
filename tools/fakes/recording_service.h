/*
 * Every override but UploadOfflinePkg goes through Reply or Done. Those lock mu_, append a Call
 * holding the operation name and the request as JSON, then return err_ if one is set, otherwise
 * the fixed reply. A call is recorded even when it fails. GetStatusesV2 first parks on cv_ while
 * block_ is set, counting itself in waiting_, so a test can wait for N parked requests, act, then
 * Release them. UploadOfflinePkg reads the uploaded temporary file before taking the lock, then
 * records and answers as the others do.
 */
#pragma once
// A CreatorService that records each call (operation name and request message
// in reply form) and answers a fixed reply, or the error set for the next
// calls: what the HTTP layer hands the service, for the controller tests and
// the capture tool (tools/http_capture). Safe for concurrent calls.

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "creator/service_interfaces.h"
#include "kit/jsonpb/jsonpb.h"

namespace tools::fakes {

using creator::CreatorService;
using creator::UploadedFile;
using kit::ctx::Context;
using kit::gerr::Result;

// For every operation except the upload, file, file_bytes and file_size keep their defaults.
struct Call {
  std::string op;
  std::string request;  // the request message as JSON ("" for none)
  // Of POST /offline/upload-pkg: the file, its temporary file's content
  // (small uploads) and size.
  UploadedFile file;
  // The upload loop appends whole 64 KiB reads while fewer than 4096 bytes are held. A 100000-byte
  // upload therefore gives file_size 100000 and file_bytes of its first 65536 bytes.
  std::string file_bytes;
  uint64_t file_size = 0;
};

class RecordingService : public CreatorService {
 public:
  // Every call fails with `err` until cleared.
  void FailWith(std::optional<kit::gerr::Error> err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // Calls of GetStatusesV2 wait until Release().
  void BlockStatuses(bool block) {
    std::lock_guard lock(mu_);
    block_ = block;
  }
  void Release() {
    std::lock_guard lock(mu_);
    block_ = false;
    // Wakes every parked GetStatusesV2. Each rechecks block_ under mu_ before leaving the wait.
    cv_.notify_all();
  }
  // Lets a test poll until the expected number of status requests are parked before it releases
  // them.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Returns a copy made under the lock, so the caller can inspect it while other calls keep
  // appending.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Empties only the record; the error from FailWith and the block flag stay as they were.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<message::CheckEnvResponse> CheckEnv(const Context&, const message::CheckEnvRequest& req) override {
    return Reply<message::CheckEnvResponse>("CheckEnv", &req);
  }
  // A null request is recorded with an empty request string.
  Result<void> CheckEnvPreviousStep(const Context&) override { return Done("CheckEnvPreviousStep", nullptr); }
  Result<message::CheckOnlineModeResponse> CheckOnlineMode(const Context&) override {
    message::CheckOnlineModeResponse r;
    r.set_isonline(true);
    return Reply("CheckOnlineMode", nullptr, r);
  }
  Result<message::CreateCreatorResponse> CreateCreator(const Context&,
                                                       const message::CreateCreatorRequest& req) override {
    message::CreateCreatorResponse r;
    r.set_creatorid("s1");
    return Reply("CreateCreator", &req, r);
  }
  Result<message::CreateDownloaderResponse> CreateDownloader(const Context&,
                                                             const message::CreateDownloaderRequest& req) override {
    return Reply<message::CreateDownloaderResponse>("CreateDownloader", &req);
  }
  Result<message::CreateRunnerResponse> CreateRunner(const Context&, const message::CreateRunnerRequest& req) override {
    return Reply<message::CreateRunnerResponse>("CreateRunner", &req);
  }
  Result<void> DeployReport(const Context&, const message::DeployReportRequest& req) override {
    return Done("DeployReport", &req);
  }
  Result<void> DeployVersion(const Context&, const message::DeployVersionRequest& req) override {
    return Done("DeployVersion", &req);
  }
  Result<void> EnterStage(const Context&, const message::EnterStageRequest& req) override {
    return Done("EnterStage", &req);
  }
  Result<message::ExtractOfflinePkgResponse> ExtractOfflinePkg(const Context&,
                                                               const message::ExtractOfflinePkgRequest& req) override {
    return Reply<message::ExtractOfflinePkgResponse>("ExtractOfflinePkg", &req);
  }
  Result<message::GatherPackagesInfoResponse> GatherPackagesInfo(const Context&) override {
    return Reply<message::GatherPackagesInfoResponse>("GatherPackagesInfo", nullptr);
  }
  Result<message::GetDownloadProgressResponse> GetDownloadProgress(
      const Context&, const message::GetDownloadProgressRequest& req) override {
    return Reply<message::GetDownloadProgressResponse>("GetDownloadProgress", &req);
  }
  Result<message::VantrelInfo> GetVantrelLoginInfo(const Context&) override {
    return Reply<message::VantrelInfo>("GetVantrelLoginInfo", nullptr);
  }
  Result<message::GetRunnerProgressResponse> GetRunnerProgress(const Context&,
                                                               const message::GetRunnerProgressRequest& req) override {
    return Reply<message::GetRunnerProgressResponse>("GetRunnerProgress", &req);
  }
  // The wait comes before recording, so a blocked call shows in Waiting() but not yet in Calls().
  Result<message::GetStatusesV2Response> GetStatusesV2(const Context&) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      // wait releases mu_ while parked, so other operations and Release can take the lock
      // meanwhile.
      cv_.wait(lock, [this] { return !block_; });
      --waiting_;
    }
    message::GetStatusesV2Response r;
    r.set_status(message::GetStatusesV2Response::none);
    return Reply("GetStatusesV2", nullptr, r);
  }
  Result<message::GetUpgradePkgListResponse> GetUpgradePkgList(const Context&,
                                                               const message::GetUpgradePkgListRequest& req) override {
    return Reply<message::GetUpgradePkgListResponse>("GetUpgradePkgList", &req);
  }
  Result<void> RetryDownloadComponent(const Context&, const message::RetryDownloadComponentRequest& req) override {
    return Done("RetryDownloadComponent", &req);
  }
  Result<void> RetryRunner(const Context&, const message::RetryRunnerRequest& req) override {
    return Done("RetryRunner", &req);
  }
  Result<void> SubmitInstallInfo(const Context&, const message::SubmitInstallInfoRequest& req) override {
    return Done("SubmitInstallInfo", &req);
  }
  Result<void> TerminationCreator(const Context&, const message::TerminationCreatorRequest& req) override {
    return Done("TerminationCreator", &req);
  }
  Result<void> UploadOfflinePkg(const Context&, const message::UploadOfflinePkgRequest& req,
                                const UploadedFile& pkg) override {
    // The file is read without the lock, so a large upload does not hold up concurrent calls. A
    // path that cannot be opened leaves size 0 and no bytes.
    Call call{"UploadOfflinePkg", Json(&req), pkg, "", 0};
    std::ifstream in(pkg.path, std::ios::binary);
    char buf[1 << 16];
    // The last, partial read sets the stream's fail state, but gcount still reports its bytes, so
    // they are counted before the loop ends.
    while (in) {
      in.read(buf, sizeof buf);
      call.file_size += static_cast<uint64_t>(in.gcount());
      if (call.file_bytes.size() < 4096) call.file_bytes.append(buf, static_cast<size_t>(in.gcount()));
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // As in Reply and Done, the error is returned only after the call has been recorded.
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  // If marshalling fails, the error text takes the place of the JSON in the record.
  static std::string Json(const google::protobuf::Message* req) {
    if (req == nullptr) return "";
    auto text = kit::jsonpb::Marshal(*req);
    return text ? *text : text.error().Text();
  }
  template <class R>
  Result<R> Reply(const std::string& op, const google::protobuf::Message* req, R reply = R()) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, Json(req), {}, "", 0});
    if (err_) return std::unexpected(*err_);
    return reply;
  }
  Result<void> Done(const std::string& op, const google::protobuf::Message* req) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, Json(req), {}, "", 0});
    if (err_) return std::unexpected(*err_);
    return {};
  }

  // mutable so that the const accessors Waiting and Calls can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<kit::gerr::Error> err_;
  bool block_ = false;
  int waiting_ = 0;
};

}  // namespace tools::fakes
