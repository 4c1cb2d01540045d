#pragma once
// Configuration section `creator`: offline package intake, deployment
// parallelism and the online probe.

#include <string>

namespace creator {

struct Config {
  std::string offline_pkg_path;  // directory holding the one offline package file to take in
  std::string offline_tmp;       // unpack area of offline packages
  int parallelism = 0;           // scheduling workers per component group; at least 1
  int check_online_timeout = 0;  // seconds allowed for the online probe
  std::string check_addr;        // host:port whose reachability means online mode
};

}  // namespace creator
