// The two offline package operations: the intake (offline_intake.h) takes the
// package in, then the deployment is readied for the current run.
#include "creator/offline_intake.h"
#include "creator/service.h"

namespace creator {

Result<void> creatorService::UploadOfflinePkg(const Context& ctx, const message::UploadOfflinePkgRequest&,
                                              const UploadedFile& pkg) {
  if (auto taken = deps_.intake->UploadOfflinePkg(ctx, pkg); !taken) return taken;
  return deployReady();
}

Result<message::ExtractOfflinePkgResponse> creatorService::ExtractOfflinePkg(
    const Context& ctx, const message::ExtractOfflinePkgRequest& req) {
  auto reply = deps_.intake->ExtractOfflinePkg(ctx, req);
  if (!reply) return reply;
  if (auto ready = deployReady(); !ready) return std::unexpected(ready.error());
  return reply;
}

}  // namespace creator
