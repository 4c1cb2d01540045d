#pragma once
// Runs the built vesk binary as a child process and collects what it printed.

#include <string>
#include <vector>

#include "tools/common/child_process.h"

namespace tests::cmd::vesk {

// The exit status (or 128 + signal) and what vesk printed.
using RunResult = tools::common::Finished;

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" added to the environment (the mock variable is removed first)
  int stdout_fd = -1;            // give the child this stdout instead of a capturing pipe
  std::string program = VESK_BINARY;
};

// `args` excludes argv[0], which is the program path.
RunResult RunVesk(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace tests::cmd::vesk
