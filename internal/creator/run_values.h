#pragma once
// The values of a run that callers above the run state read back: the run's
// action and each package's download status, as the replies carry them.

#include <cstdint>

namespace internal::creator {

// The action of a run.
inline constexpr char kActionInstall[] = "install";
inline constexpr char kActionUpgrade[] = "upgrade";

// Status of a package's download.
inline constexpr int32_t kDownloadDone = 0;
inline constexpr int32_t kDownloadRunning = 1;
inline constexpr int32_t kDownloadFailed = 2;
inline constexpr int32_t kDownloadPending = 3;

}  // namespace internal::creator
