// The installed merixd: `cmake --install` of this build tree into a temporary
// root, started from that root with the shipped configuration. The only local
// setting is a free port in conf/conf.yaml, the way an operator overrides a key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/command/quote.h"
#include "tests/testing/temp_dir.h"
#include "tools/common/loopback.h"
#include "tools/common/merixd_process.h"

namespace tests::cmd::merixd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::command::ShellQuote;
using tools::common::MerixdProcess;
using tools::common::UnusedLoopbackPort;

bool Executable(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

TEST(InstalledMerixdTest, TheInstallRootServesTheStatusesWithTheShippedConfiguration) {
  tests::testing::TempDir root;
  const std::string install = ShellQuote(CMAKE_COMMAND) + " --install " + ShellQuote(MERIX_BINARY_DIR) + " --prefix " +
                              ShellQuote(root.path()) + " >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;

  // The layout: the three programs, the shipped configuration, the worker and
  // check scripts, and nothing of the repository server.
  EXPECT_TRUE(Executable(root.File("bin/merixd")));
  EXPECT_TRUE(Executable(root.File("bin/kestrav")));
  EXPECT_TRUE(Executable(root.File("bin/vesk")));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.File("bin")), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::is_regular_file(root.File("conf/conf.default.yaml")));
  EXPECT_TRUE(fs::is_regular_file(root.File("conf/conf.yaml.example")));
  EXPECT_FALSE(fs::exists(root.File("conf/conf.yaml")));
  EXPECT_TRUE(Executable(root.File("scripts/merx-worker.py")));
  EXPECT_TRUE(Executable(root.File("tools/check_install_env.sh")));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.File("tools")), fs::directory_iterator()), 1);

  const int port = UnusedLoopbackPort().value_or(0);
  ASSERT_GT(port, 0);
  root.Write("conf/conf.yaml", "service:\n  port: " + std::to_string(port) + "\n");
  fs::permissions(root.File("conf/conf.yaml"), fs::perms::owner_read | fs::perms::owner_write);  // as the README says
  auto started = MerixdProcess::Start(
      {.program = root.File("bin/merixd"), .argv0 = "./bin/merixd", .cwd = root.path(), .env = {}});
  ASSERT_TRUE(started) << started.error().Text();
  auto& merixd = *started;
  ASSERT_TRUE(merixd->WaitServing("127.0.0.1", port, 120s)) << merixd->Stderr();

  httplib::Client client("127.0.0.1", port);
  auto reply = client.Get("/api/v2/statuses");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply->body,
            R"({"code":0,"error":"","message":"","data":{"isInstall":false,"status":"none","creatorId":"",)"
            R"("downloadId":"","runnerId":"","installDone":false,"isOnline":false}})");
  // The shipped relative directories land in the root it was started from.
  EXPECT_TRUE(fs::is_directory(root.File("data")));
  EXPECT_TRUE(fs::is_regular_file(root.File("logs/access.log")));
  EXPECT_EQ(merixd->Stderr(), "");
}

}  // namespace
}  // namespace tests::cmd::merixd
