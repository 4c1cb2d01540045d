# The SSH worker against real SSH hosts, the real worker script and check script.
find_package(nlohmann_json REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
merix_test(internal_deliver_deploy_worker_ssh_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_worker_hosts.cpp
  DEPS internal_deliver_deploy_worker tests_support_hosts PkgConfig::CPPHTTPLIB nlohmann_json::nlohmann_json
  LABELS integration tsan)
