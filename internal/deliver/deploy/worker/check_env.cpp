// The environment check before a run: every host's clock against the
// service's, then (installation only) the check script on each host.
#include "internal/deliver/deploy/worker/ssh_worker.h"

#include <charconv>
#include <ctime>
#include <mutex>
#include <string_view>

#include "internal/command/quote.h"
#include "internal/command/text.h"
#include "kit/task/for_each.h"

namespace internal::deliver::deploy::worker {

using command::ShellQuote;
using kit::gerr::Error;
using kit::gerr::Fail;

std::string CheckFailureMessage(const std::string& output) {
  // One pass over the output, a line at a time: the output comes from the
  // host and may be of any length (a backtracking regex recursed once per
  // character here and overflowed the stack on a long red segment).
  constexpr std::string_view kRed = "\x1b[31m";
  constexpr std::string_view kReset = "\x1b[0m";
  const std::string_view all(output);
  std::string joined;
  bool any = false;
  for (size_t start = 0; start < all.size();) {
    size_t stop = all.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) stop = all.size();
    const std::string_view line = all.substr(start, stop - start);
    // A red mark without a reset after it on its line closes nothing, and
    // neither does any later mark of the same line.
    for (size_t at = line.find(kRed); at != std::string_view::npos; at = line.find(kRed, at)) {
      const size_t text = at + kRed.size();
      const size_t end = line.find(kReset, text);
      if (end == std::string_view::npos) break;
      if (any) joined += "\n";
      joined += line.substr(text, end - text);
      any = true;
      at = end + kReset.size();
    }
    start = stop + 1;
  }
  return any ? joined : output;
}

kit::gerr::Result<std::vector<message::Checker>> SshWorker::CheckEnv(bool isInstall, int64_t memLimit,
                                                                     int64_t diskLimit) {
  // One read of the host list for the whole check: connecting and the clocks.
  auto config = storage_->GetHostConfig();
  if (!config) return std::unexpected(config.error());
  if (!HasReady()) {
    if (auto ok = ReadyWith(*config); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = DeliverAllClientsMerxWorkerFiles(); !ok) return std::unexpected(ok.error());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  // Clocks of every stored host, taken in parallel; handled in arrival order.
  ConnMap conns = Connections();
  const auto hosts = config->HostConfigList.value_or(std::vector<storage::SingleHostConfig>{});
  std::mutex clocks_mu;
  std::vector<ExecResult> clocks;  // guarded by clocks_mu
  auto ran = kit::task::ForEach(hosts, hosts.size(), [&](const storage::SingleHostConfig& h) {
    ExecResult r{h.Ip, "", std::nullopt};
    if (auto it = conns.find(h.Ip); it == conns.end()) {
      r.Err = Error(std::string(kNoClientText));
    } else {
      auto out = it->second.client->Execute("date +%s");
      r.Info = std::move(out.out);
      r.Err = std::move(out.err);
    }
    std::lock_guard lock(clocks_mu);
    clocks.push_back(std::move(r));
  });
  if (!ran) return std::unexpected(ran.error());

  std::vector<message::Checker> checkers;
  for (const auto& clock : clocks) {
    if (clock.Err) return std::unexpected(*clock.Err);
    std::string text = command::TrimSpace(clock.Info);
    int64_t host_now = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), host_now);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return Fail(clock.Host + " answered \"date +%s\" with \"" + text + "\", not a number of seconds");
    message::Checker checker;
    checker.set_host(clock.Host);
    int64_t diff = host_now - now;
    if (diff > pathConfig_.TimeMaxDiff || diff < -pathConfig_.TimeMaxDiff) {
      checker.set_result(false);
      checker.set_msg(clock.Host + "主机时钟与服务器不同步，相差" + std::to_string(diff < 0 ? -diff : diff) + "秒");
    } else if (!isInstall) {
      checker.set_result(true);
    } else {
      auto conn = conns.find(clock.Host);
      std::string script = ShellQuote(pathConfig_.RemoteCheckInstallEnvFilePath()) + " " + std::to_string(memLimit) +
                           " " + std::to_string(diskLimit);
      auto r = conn->second.client->Execute("/bin/bash -l -c " + ShellQuote(script));
      if (r.ok()) {
        checker.set_result(true);
      } else {
        logger_->Errorf("check install env in {} fail: {}, out: {}\n", clock.Host, r.err->Text(), r.out);
        checker.set_result(false);
        // Its red text, with what cut the script short, if anything did.
        checker.set_msg(FailureReason(ExecResult{clock.Host, CheckFailureMessage(r.out), r.err, r.exit_status}));
      }
    }
    checkers.push_back(std::move(checker));
  }
  return checkers;
}

}  // namespace internal::deliver::deploy::worker
