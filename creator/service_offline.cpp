// The two offline package operations; the offline intake provides them.
#include "creator/service.h"

namespace creator {

namespace {
constexpr char kOfflineNotBuilt[] = "creator service: offline package intake not built yet";
}

Result<void> creatorService::UploadOfflinePkg(const Context&, const message::UploadOfflinePkgRequest&,
                                              const UploadedFile&) {
  return kit::gerr::Fail(kOfflineNotBuilt);
}

Result<message::ExtractOfflinePkgResponse> creatorService::ExtractOfflinePkg(const Context&,
                                                                             const message::ExtractOfflinePkgRequest&) {
  return kit::gerr::Fail(kOfflineNotBuilt);
}

}  // namespace creator
