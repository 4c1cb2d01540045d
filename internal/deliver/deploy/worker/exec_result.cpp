#include <string>

#include "internal/deliver/deploy/worker/worker.h"

namespace internal::deliver::deploy::worker {

std::string FailureReason(const ExecResult& result) {
  if (result.Info.find_first_not_of(" \t\r\n") != std::string::npos) return result.Info;
  if (result.ExitStatus > 0) return "exit status " + std::to_string(result.ExitStatus) + " without output";
  if (result.Err && !result.Err->Text().empty()) return result.Err->Text();
  return "failed without output";
}

}  // namespace internal::deliver::deploy::worker
