/*
 * Checks how FailureReason words a failed remote command from an ExecResult, initialized here with
 * a host address, the combined output, an error and an exit status. Output that is not all white
 * space comes first. The error text follows only when the status is -1, after a line end if the
 * output lacks one. When neither has anything to say, a set sentence names the status or reports a
 * failure without output.
 */
#include <gtest/gtest.h>

#include "internal/deliver/deploy/worker/worker.h"

namespace internal::deliver::deploy::worker {
namespace {

TEST(FailureReasonTest, OutputThenWhatCutItShortElseTheExitStatus) {
  struct Case {
    const char* what;
    ExecResult result;
    std::string want;
  };
  // Only the status decides whether the error is shown: 3 drops it, while -1, as for a lost
  // connection or a signal, keeps it.
  const kit::gerr::Error exited("Process exited with status 3");
  const kit::gerr::Error lost("ssh: read failed: Socket error: disconnected");
  const Case cases[] = {
      {"the output, both streams as written",
       {"10.0.0.1", "out\nerr: disk full\n", exited, 3},
       "out\nerr: disk full\n"},
      {"a silent non-zero exit", {"10.0.0.1", "", exited, 3}, "exit status 3 without output"},
      {"white space is no output", {"10.0.0.1", " \n\t\r\n", exited, 127}, "exit status 127 without output"},
      {"a connection lost before the end", {"10.0.0.1", "", lost, -1}, lost.Text()},
      // The output tells what the command did, not why it stopped.
      {"output before the connection was lost",
       {"10.0.0.1", "unpacking...\n", lost, -1},
       "unpacking...\n" + lost.Text()},
      {"output without a line end, then the connection was lost",
       {"10.0.0.1", "started", lost, -1},
       "started\n" + lost.Text()},
      {"output, then a signal",
       {"10.0.0.1", "started\n", kit::gerr::Error("Process exited with status 143 from signal TERM"), -1},
       "started\nProcess exited with status 143 from signal TERM"},
      {"no status and an error without text", {"10.0.0.1", "", kit::gerr::Error(""), -1}, "failed without output"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureReason(c.result), c.want) << c.what;
}

}  // namespace
}  // namespace internal::deliver::deploy::worker
