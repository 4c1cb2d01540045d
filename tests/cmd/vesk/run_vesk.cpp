/*
 * Builds argv from the chosen program path and the arguments, then runs the program to its end
 * with VANTREL_NAME_SERVICE_MOCK removed, so only RunOptions.env can set it.
 */
#include "tests/cmd/vesk/run_vesk.h"

namespace tests::cmd::vesk {

RunResult RunVesk(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto finished = tools::common::RunToEnd(
      {.argv = argv,
       .env = options.env,
       .unset_env = {"VANTREL_NAME_SERVICE_MOCK"},
       .stdout_fd = options.stdout_fd >= 0 ? options.stdout_fd : tools::common::ChildProcess::kInherit});
  // When RunToEnd returns no value, callers get a default-constructed RunResult instead of an
  // error.
  return finished.value_or(RunResult{});
}

}  // namespace tests::cmd::vesk
