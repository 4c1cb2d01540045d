// vesk: looks up a named service of the platform and prints one instance
// chosen by weight (-s) or all instances (-a). See output.h for the lines and
// exit statuses.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vesk/args.h"
#include "cmd/vesk/output.h"
#include "vesk_sdk/common/write_all.h"
#include "vesk_sdk/name_service/name_service.h"

namespace {

using namespace cmd::vesk;

using vesk_sdk::common::WriteAll;

int PrintToStdout(std::string_view text, int status) {
  if (WriteAll(STDOUT_FILENO, text)) return status;
  const int err = errno;
  WriteAll(STDERR_FILENO, "failed printing to stdout: " + std::string(std::strerror(err)) + " (os error " +
                              std::to_string(err) + ")\n");
  return kExitInternalFault;
}

int Run(const std::vector<std::string>& args) {
  const Invocation inv = ParseArgs(args);
  switch (inv.kind) {
    case Invocation::Kind::kHelp:
    case Invocation::Kind::kVersion: return PrintToStdout(inv.text, kExitOk);
    case Invocation::Kind::kUsageError: WriteAll(STDERR_FILENO, inv.text); return kExitLookupFailed;
    case Invocation::Kind::kLookup: break;
  }
  const Rendered out = inv.lookup == Lookup::kGetService
                           ? Render(vesk_sdk::name_service::get_service(kCaller, inv.name))
                           : Render(vesk_sdk::name_service::get_all_service(kCaller, inv.name));
  return PrintToStdout(out.stdout_text, out.exit_status);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout must show as a write error (exit 101), not kill the tool.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    WriteAll(STDERR_FILENO, std::string("vesk: internal error: ") + e.what() + "\n");
  } catch (...) {
    WriteAll(STDERR_FILENO, "vesk: internal error\n");
  }
  return kExitInternalFault;
}
