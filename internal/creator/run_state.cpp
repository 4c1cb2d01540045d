#include "internal/creator/run_state.h"

namespace internal::creator {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {
constexpr char kNotBuilt[] = "run state: not built yet";
}

struct RunState::impl {
  explicit impl(deliver::DeployControl& dc) : deployControl(dc) {}
  deliver::DeployControl& deployControl;
};

RunState::RunState(deliver::DeployControl& deployControl) : impl_(std::make_unique<impl>(deployControl)) {}
RunState::~RunState() = default;

Result<std::string> RunState::RunCreator(const std::string&, std::shared_ptr<::creator::infoprovider::IInfoProvider>,
                                         slog::LoggerPtr, std::string) {
  return Fail(kNotBuilt);
}
Result<void> RunState::CompleteCreator(const std::string&) { return Fail(kNotBuilt); }
Result<std::string> RunState::RunDownloader(const kit::ctx::Context&, std::string, std::vector<ComponentPackage>,
                                            int) {
  return Fail(kNotBuilt);
}
Result<void> RunState::CompleteDownloader(const std::string&) { return Fail(kNotBuilt); }
std::vector<DownloadProgress> RunState::GetDownloadProgress() const { return {}; }
void RunState::RetryDownload(const kit::ctx::Context&, std::vector<std::string>) {}
Result<std::string> RunState::RunRunner(const kit::ctx::Context&, deliver::deploy::worker::Worker&) {
  return Fail(kNotBuilt);
}
Result<void> RunState::RetryRunner(const kit::ctx::Context&) { return Fail(kNotBuilt); }
Result<void> RunState::ClearStaticDir() { return Fail(kNotBuilt); }
RunInfo RunState::Info() const { return {}; }
std::vector<ComponentPackage> RunState::ComponentPackages() const { return {}; }

std::shared_ptr<RunState> DefaultRunState() {
  static const std::shared_ptr<RunState> state = std::make_shared<RunState>(deliver::DefaultDeployControl());
  return state;
}

}  // namespace internal::creator
