#pragma once
// The processes of this machine whose command line mentions a text (a
// temporary directory of a test, say): for tests that check that everything a
// program started has ended. Reads /proc; safe from any thread.
//
//   EXPECT_TRUE(tests::testing::ProcessesMentioning(dir.path()).empty());

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/fsx/fsx.h"

namespace tests::testing {

// The PIDs of processes whose command line mentions `text`.
inline std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = kit::fsx::ReadFile(it->path().string() + "/cmdline");
    if (!cmdline) continue;
    for (char& c : *cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline->find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace tests::testing
