#pragma once
// Packages marked as installed on a test host the way the worker script's
// collect finds them: a manifest in each package's directory and the host's
// list of installed packages (replaced, not added to).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tools/hosts/ssh_hosts.h"

namespace tests::testing {

using tools::hosts::FakeHost;

// {name, version} pairs, each installed (started) under /usr/local/vantrel/<name>.
inline kit::gerr::Result<void> InstallPackages(const FakeHost& host,
                                               const std::vector<std::pair<std::string, std::string>>& pkgs) {
  nlohmann::json installed = nlohmann::json::object();
  for (const auto& [name, version] : pkgs) {
    const std::string dir = "/usr/local/vantrel/" + name;
    installed[name] = dir;
    std::filesystem::create_directories(host.OnMachine(dir));
    nlohmann::json manifest = {{"name", name}, {"install_path", dir}, {"version", version}, {"is_started", true}};
    if (auto r = kit::fsx::WriteFileAtomic(host.OnMachine(dir + "/.merx-manifest.json"), manifest.dump(), 0644); !r) {
      return r;
    }
  }
  return kit::fsx::WriteFileAtomic(host.OnMachine("/usr/local/vantrel/.merx-installed.json"), installed.dump(), 0644);
}

}  // namespace tests::testing
