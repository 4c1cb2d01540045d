#include <string>

#include "internal/deliver/deploy/worker/worker.h"

namespace internal::deliver::deploy::worker {

std::string FailureReason(const ExecResult& result) {
  const bool output = result.Info.find_first_not_of(" \t\r\n") != std::string::npos;
  // A command that did not run to its end (the connection broke under it, a
  // signal ended it) printed only part of what it meant to: what ended it
  // follows the output, which cannot tell.
  const bool cut_short = result.ExitStatus < 0 && result.Err && !result.Err->Text().empty();
  if (output && cut_short) {
    std::string reason = result.Info;
    if (!reason.ends_with('\n')) reason += '\n';
    return reason + result.Err->Text();
  }
  if (output) return result.Info;
  if (result.ExitStatus > 0) return "exit status " + std::to_string(result.ExitStatus) + " without output";
  if (result.Err && !result.Err->Text().empty()) return result.Err->Text();
  return "failed without output";
}

}  // namespace internal::deliver::deploy::worker
