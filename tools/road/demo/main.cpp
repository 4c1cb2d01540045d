// The local demo of the whole road (`./dev.sh run`): starts the sample release
// repository, three namespace test hosts and merixd from an install root, then
// drives one online installation through merixd's HTTP API as the front end
// would, printing every step. Afterwards merixd keeps serving until Ctrl-C;
// everything started here stops with the program.
//
//   merix_road --root run [--port 18090]
//   merix_road --check-port [--port 18090]   only the check of the port (exit 0: free)
//
// Without root (no namespaces for the hosts) it starts merixd with the
// repository only. Exit status 0 after Ctrl-C, 1 when a step fails (the step,
// merixd's reply and the end of its log are printed) or the port is taken, 2
// on bad options.
//
// Its output may go into a pipe (`./dev.sh run | tee run.log`) whose reader
// ends first on Ctrl-C: SIGPIPE is ignored and a failed write changes
// nothing, so the clean-up always runs.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tools/common/loopback.h"
#include "tools/road/environment.h"
#include "tools/road/road.h"

namespace {

std::atomic<pid_t> g_merixd_pid{-1};

extern "C" void OnStopSignal(int) {
  tools::road::RequestStop();
  // Ends any call in flight at once: merixd's replies are what the road waits for.
  pid_t pid = g_merixd_pid.load();
  if (pid > 0) ::kill(pid, SIGTERM);
}

// The first port after `port` that nothing listens on (`port` + 1 when none is found).
int NextFreePort(const std::string& host, int port) {
  for (int p = port + 1; p <= 65535 && p <= port + 100; ++p) {
    if (!tools::common::PortInUse(host, p)) return p;
  }
  return port < 65535 ? port + 1 : 1024;
}

int Usage() {
  std::fprintf(stderr, "usage: merix_road --root DIR [--port PORT]\n       merix_road --check-port [--port PORT]\n");
  return 2;
}

// One line naming the port and a free one; true when the port is taken.
bool RefuseTakenPort(const std::string& host, int port) {
  if (!tools::common::PortInUse(host, port)) return false;
  const int next = NextFreePort(host, port);
  std::cerr << "merix_road: " << host << ":" << port
            << " is already in use (a merixd of an earlier run?); choose another port: PORT=" << next << " ./dev.sh run"
            << std::endl;
  return true;
}

void PrintTryLines(const tools::road::Environment& env) {
  const std::string base = env.Api().BaseUrl();
  std::cout << "\nmerixd listens on " << base << " (install root " << env.Root() << ")\n"
            << "  log:        " << env.AppLog() << "\n"
            << "  repository: http://" << env.Settings().repository << " (sample packages under " << env.Samples().files
            << ")\n"
            << "Try:\n"
            << "  curl -s " << base << "/api/v2/statuses\n"
            << "  curl -s " << base << "/online\n";
  if (env.Hosts()) {
    std::cout << "  curl -s " << base << "/gather\n"
              << "  curl -s " << base << "/feedback/collect\n"
              << "  curl -s " << base << "/api/v1/vantrel-info\n";
  }
  std::cout << "Press Ctrl-C to stop "
            << (env.Hosts() ? "merixd, the repository and the test hosts" : "merixd and the repository") << "."
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  int port = 18090;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--check-port") {
      check_only = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--root")
      root = value;
    else if (arg == "--port")
      port = std::atoi(value.c_str());
    else
      return Usage();
  }
  if ((root.empty() && !check_only) || port <= 0 || port > 65535) return Usage();
  const std::string host = tools::road::ServiceSettings{}.ip;
  if (check_only) return RefuseTakenPort(host, port) ? 1 : 0;

  // A reader that went away must not end the driver before its clean-up.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  if (RefuseTakenPort(host, port)) return 1;

  tools::road::Environment::Options options;
  options.root = root;
  options.merixd_port = port;
  const bool as_root = ::geteuid() == 0;
  if (!as_root) {
    std::cout << "not root: the test hosts need namespaces, so merixd starts with the sample repository only"
              << std::endl;
    options.host_ips.clear();
  } else {
    std::cout << "starting the sample repository, three test hosts (" << tools::road::kThreeHosts.front() << "-"
              << tools::road::kThreeHosts.back() << ") and merixd from " << root << std::endl;
  }
  auto env = tools::road::Environment::Start(options);
  if (!env) {
    std::cerr << "merix_road: " << env.error().Text() << std::endl;
    return 1;
  }
  g_merixd_pid = (*env)->Merixd()->Pid();
  if (tools::road::StopRequested()) return 0;

  if (as_root) {
    const auto& hosts = *(*env)->Hosts();
    tools::road::InstallPlan plan;
    for (const auto& h : hosts.Hosts()) plan.hosts.push_back(h.ip);
    plan.ssh_port = hosts.Host(0).port;
    plan.ssh_user = "root";
    plan.key_file = hosts.ClientKeyFile();
    std::cout << "\nonline installation through " << (*env)->Api().BaseUrl() << "\n" << std::endl;
    tools::road::Road road((*env)->Api(), &std::cout);
    if (::isatty(STDOUT_FILENO)) road.RedrawInPlace([] { return tools::road::TerminalColumns(STDOUT_FILENO); });
    auto done = road.OnlineInstall(plan);
    if (!done) {
      if (tools::road::StopRequested()) {
        std::cout << "stopped" << std::endl;
        return 0;
      }
      std::cerr << "\nmerix_road: " << done.error().Text() << "\n" << (*env)->Merixd()->LogTail(25) << std::endl;
      return 1;
    }
    std::cout << "\ninstallation done: " << plan.hosts.size() << " hosts, run " << done->creator_id << std::endl;
  }

  PrintTryLines(**env);
  while (!tools::road::StopRequested()) {
    if (!(*env)->Merixd()->Running()) {
      std::cerr << "merix_road: merixd ended (" << (*env)->Merixd()->ExitText() << ")\n"
                << (*env)->Merixd()->LogTail(25) << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::cout << "\nstopping" << std::endl;
  return 0;
}
