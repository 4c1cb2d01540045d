// merixd's start-up as a subprocess from a temporary installation root
// (bin/merixd, conf/): where the configuration is found, how the two files
// layer, and the one stderr line and exit status 1 of every start-up failure.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "creator/intake_journal.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"
#include "tests/testing/config_yaml.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/tree_snapshot.h"
#include "tools/common/loopback.h"
#include "tools/common/merixd_process.h"

namespace tests::cmd::merixd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::common::MerixdProcess;
using tools::common::UnusedLoopbackPort;

// "YYYY/MM/DD hh:mm:ss <message>\n" and nothing else.
void ExpectFatalLine(const std::string& err, const std::string& message) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ([^\n]*)\n$)"))) << err;
  EXPECT_EQ(m[2].str(), message);
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.File("bin"));
    fs::copy_file(MERIXD_BINARY, root_.File("bin/merixd"));
    fs::permissions(root_.File("bin/merixd"), fs::perms::owner_all);
    for (const char* dir : {"conf", "scripts", "tools", "static"}) fs::create_directories(root_.File(dir));
    fs::create_directories(cwd_.path());
  }

  // The whole configuration on `port`, without tracing, its logs under logs/
  // and its state under work/ of the working directory; the directories a run
  // reads from are the root's, wherever it is started from.
  std::string Defaults(int port) const {
    YAML::Node conf = tests::testing::FullConfig();
    conf["service"]["port"] = port;
    conf["log"]["logfile"]["filename"] = "logs/merixd.log";
    conf["accesslog"]["filename"] = "logs/access.log";
    conf["tracing"]["enable"] = false;
    conf["tracing"]["report_log"]["log_file"] = "logs/trace.log";
    for (const char* dir : {"conf", "scripts", "tools", "static"})
      conf["path"][std::string(dir) + "_dir"] = root_.File(dir);
    conf["path"]["data_dir"] = "work/data";
    conf["file_storage"]["data_path"] = "work/data";
    conf["download"]["download_dir"] = "work/download";
    conf["creator"]["offline_pkg_path"] = "work/offline_pkg";
    conf["creator"]["offline_tmp"] = "work/offline_tmp";
    return tests::testing::ConfigText(conf);
  }

  // ./bin/merixd started from the root, or `argv0` from `cwd`.
  std::unique_ptr<MerixdProcess> Start(std::string argv0 = "./bin/merixd", std::string cwd = "",
                                       std::vector<std::string> env = {}) {
    auto p = MerixdProcess::Start({.program = root_.File("bin/merixd"),
                                   .argv0 = std::move(argv0),
                                   .cwd = cwd.empty() ? root_.path() : cwd,
                                   .env = std::move(env)});
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // An offline intake of "new layout" into `target` killed while it swapped:
  // the content staged beside it and the journal's swapping phase, nothing
  // swapped yet.
  void PlantIntakeCutShortWhileSwapping(const fs::path& wd, const fs::path& target) {
    const fs::path staged = creator::StagedName(target, 0);
    root_.Write(staged.lexically_relative(wd).string(), "new layout\n");
    struct stat st {};
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    ASSERT_TRUE(creator::WriteIntakeJournal(
        wd,
        {.phase = creator::IntakeJournal::kSwapping,
         .changes = {{.kind = creator::IntakeChange::kAdd, .target = target, .dev = st.st_dev, .ino = st.st_ino}}}));
  }

  // conf/conf.yaml as the README asks for it: mode 0600, so that no warning
  // about it is printed.
  void WriteLocal(const std::string& text) {
    root_.Write("conf/conf.yaml", text);
    fs::permissions(root_.File("conf/conf.yaml"), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Runs a start-up that must fail and returns its stderr.
  std::string Failure(std::unique_ptr<MerixdProcess> p) {
    auto status = p->WaitExit(120s);
    EXPECT_EQ(status, std::optional<int>(1)) << p->Stderr();
    return p->Stderr();
  }

  tests::testing::TempDir root_;
  tests::testing::TempDir cwd_;
  int port_ = UnusedLoopbackPort().value_or(0);
};

TEST_F(StartupTest, FindsItsConfigurationBesideTheProgramAndLayersTheTwoFiles) {
  root_.Write("conf/conf.default.yaml", Defaults(1));
  const int port = port_;
  WriteLocal("service: {port: " + std::to_string(port) + "}\n");
  // A configuration in the working directory's ../conf is not read.
  cwd_.Write("sub/x", "");
  cwd_.Write("conf/conf.default.yaml", "service: {port: 1}\n");
  auto p = Start(root_.File("bin/merixd"), cwd_.File("sub"));
  ASSERT_TRUE(p->WaitServing("127.0.0.1", port, 120s)) << p->Stderr();
  // The relative data directory is created under the working directory, which
  // stays where it was.
  EXPECT_TRUE(fs::is_directory(cwd_.File("sub/work/data")));
  EXPECT_FALSE(fs::exists(root_.File("work")));
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/v2/statuses");
  ASSERT_TRUE(r);
  // Other keys of conf.default.yaml are kept: the access log is where it says.
  EXPECT_TRUE(fs::exists(cwd_.File("sub/logs/access.log")));
}

TEST_F(StartupTest, SaysOnceWhereItListensAndOnWhatConfiguration) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  WriteLocal("edition: kavro\n");
  auto p = Start();
  ASSERT_TRUE(p->WaitServing("127.0.0.1", port_, 120s)) << p->Stderr();
  const std::string root = fs::canonical(root_.path()).string();
  const std::string line = "merixd listening on 127.0.0.1:" + std::to_string(port_) + ", working directory " + root +
                           ", edition kavro, configuration " + root + "/conf/conf.default.yaml " + root +
                           "/conf/conf.yaml";
  std::smatch m;
  const std::string out = p->Stdout();
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n$)"))) << out;
  EXPECT_EQ(m[1].str(), line);
  EXPECT_EQ(p->Stderr(), "");
  const std::string log = kit::fsx::ReadFile(root_.File("logs/merixd.log")).value_or("");
  EXPECT_NE(log.find("\tINFO\tmerixd/main.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + line + "\n"), std::string::npos) << log;
}

// Half-sent requests used to hold a descriptor each until the descriptor limit
// was reached and nothing more was accepted.
TEST_F(StartupTest, ServesWhileHalfSentRequestsFillTheDescriptorLimit) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  auto p = MerixdProcess::Start({.program = root_.File("bin/merixd"),
                                 .argv0 = "./bin/merixd",
                                 .cwd = root_.path(),
                                 .env = {},
                                 .max_open_files = 200});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE((*p)->WaitServing("127.0.0.1", port_, 120s)) << (*p)->Stderr();
  std::vector<kit::fsx::UniqueFd> stalled;
  for (int i = 0; i < 199; ++i) {
    kit::fsx::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = owned.get();
    sockaddr_in addr = tools::common::LoopbackAddress(port_);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      (void)!::send(fd, "GET /api/v2/statuses HTTP/1.1\r\nHo", 33, MSG_NOSIGNAL);
    stalled.push_back(std::move(owned));
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(10);
  c.set_read_timeout(10);
  auto r = c.Get("/api/v2/statuses");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

// Serving threads get the process's default stack: 1 MiB under `ulimit -s
// 1024`, and only 2 MiB under `ulimit -s unlimited` (glibc's choice). The
// longest inputs of a head fit in either: a Range header near the line's
// bound (ignored) and a path near the request line's bound.
TEST_F(StartupTest, LongPathsAndRangeHeadersAreServedUnderASmallStackLimit) {
  for (unsigned long limit : {1ul << 20, static_cast<unsigned long>(RLIM_INFINITY)}) {
    SCOPED_TRACE(limit);
    const int port = UnusedLoopbackPort().value_or(0);
    root_.Write("conf/conf.default.yaml", Defaults(port));
    auto p = MerixdProcess::Start({.program = root_.File("bin/merixd"),
                                   .argv0 = "./bin/merixd",
                                   .cwd = root_.path(),
                                   .env = {},
                                   .stack_limit = limit});
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE((*p)->WaitServing("127.0.0.1", port, 120s)) << (*p)->Stderr();
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    auto ranged = c.Get("/api/v2/statuses", {{"Range", "bytes=" + std::string(8100, '1') + "-"}});
    ASSERT_TRUE(ranged) << httplib::to_string(ranged.error());
    EXPECT_EQ(ranged->status, 200);
    auto posted = c.Post("/" + std::string(8000, 'a'), "", "text/plain");
    EXPECT_TRUE(posted) << httplib::to_string(posted.error());
    auto r = c.Get("/api/v2/statuses");
    ASSERT_TRUE(r) << httplib::to_string(r.error()) << "; exit status " << (*p)->WaitExit(10s).value_or(-1);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(StartupTest, EitherFileAloneConfiguresTheService) {
  for (const char* name : {"conf/conf.default.yaml", "conf/conf.yaml"}) {
    fs::remove_all(root_.File("conf"));
    int port = UnusedLoopbackPort().value_or(0);
    root_.Write(name, Defaults(port));
    auto p = Start();
    EXPECT_TRUE(p->WaitServing("127.0.0.1", port, 120s)) << name << ": " << p->Stderr();
  }
}

TEST_F(StartupTest, StartedThroughPathItReadsTheConfigurationOfItsRealLocation) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  // argv[0] without a "/" would otherwise point at <cwd>/../conf.
  cwd_.Write("conf/conf.default.yaml", "service: {port: 1}\n");
  fs::create_directories(cwd_.File("sub"));
  auto p = Start("merixd", cwd_.File("sub"));
  EXPECT_TRUE(p->WaitServing("127.0.0.1", port_, 120s)) << p->Stderr();
}

TEST_F(StartupTest, MissingFilesAndBadValuesStopWithOneLine) {
  const std::string conf = root_.File("bin/../conf/");
  {
    auto err = Failure(Start());
    ExpectFatalLine(
        err, "main: loadConfig(): config files not found: [" + conf + "conf.default.yaml " + conf + "conf.yaml]");
  }
  {
    root_.Write("conf/conf.default.yaml", Defaults(port_));
    WriteLocal("log: {level: verbose}\n");
    auto err = Failure(Start());
    ExpectFatalLine(err, R"(main: loadConfig(): unmarshal failed: log.level: unrecognized level: "verbose")");
  }
  const std::string local = fs::canonical(root_.path()).string() + "/conf/conf.yaml";
  {
    WriteLocal("service: [\n");
    auto err = Failure(Start());
    EXPECT_TRUE(err.find(" main: loadConfig(): unmarshal failed: " + local + ": yaml-cpp: error at line ") !=
                std::string::npos)
        << err;
  }
  // An override appended at the end is the same section twice: refused, not
  // silently ignored (yaml-cpp's lookup would find the first).
  {
    WriteLocal("service:\n  ip: 127.0.0.1\n  port: " + std::to_string(port_) +
               "\nedition: plenar\nservice:\n  port: " + std::to_string(UnusedLoopbackPort().value_or(0)) + "\n");
    ExpectFatalLine(Failure(Start()), "main: loadConfig(): unmarshal failed: " + local +
                                          ": line 5: key \"service\" given twice (first at line 1)");
  }
}

// Relative paths count from the working directory: one that a shell kept
// after it was removed is named as such.
TEST_F(StartupTest, ARemovedWorkingDirectoryIsNamed) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  const std::string gone = fs::canonical(cwd_.path()).string() + "/gone";
  fs::create_directories(gone);
  const std::string merixd = fs::canonical(root_.File("bin/merixd")).string();
  const std::string script =
      root_.Write("start-in-removed", "#!/bin/sh\ncd " + gone + " && rmdir " + gone + " && exec " + merixd + "\n");
  fs::permissions(script, fs::perms::owner_all);
  auto p = MerixdProcess::Start({.program = script, .argv0 = script, .cwd = cwd_.path(), .env = {}});
  ASSERT_TRUE(p) << p.error().Text();
  ExpectFatalLine(Failure(std::move(*p)),
                  "main: the working directory " + gone + " was removed; start merixd from its root");
}

// Every setting that cannot work stops the start with one line naming it,
// before anything is made in the working directory (logs/, data/): a port
// of 0 would listen where the system chooses, which the hosts' worker script
// cannot report to; a directory a run reads from that is missing would fail
// the first run at the hosts' submission.
TEST_F(StartupTest, SettingsThatCannotWorkStopTheStartBeforeAnythingIsMade) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  root_.Write("a-file", "");
  const std::string missing = root_.File("no-such-dir");
  const std::string invalid = "main: loadConfig(): invalid config: ";
  struct Case {
    std::string local;
    std::vector<std::string> env;
    std::string line;  // the whole message, or its start when it ends with "…"
  } cases[] = {
      {"service: {port: 0}\n", {}, invalid + "service.port: 0 is not a port from 1 to 65535"},
      {"service: {port: 99999}\n", {}, invalid + "service.port: 99999 is not a port from 1 to 65535"},
      {"service: {port: -5}\n", {}, invalid + "service.port: -5 is not a port from 1 to 65535"},
      {"service: {port: 65536}\n", {}, invalid + "service.port: 65536 is not a port from 1 to 65535"},
      {"service: {mode: fast}\n", {}, "main: unknown service.mode \"fast\" (want debug, release or test)"},
      {"edition: plenarx\n", {}, invalid + "edition: no such edition \"plenarx\"; the editions are plenar and kavro"},
      {"path: {static_dir: /}\n",
       {},
       invalid + "path.static_dir: / is the root directory; a run replaces the package groups in it"},
      {"download: {download_dir: /}\n",
       {},
       invalid + "download.download_dir: / is the root directory; packages are downloaded into it and moved out"},
      {"path: {static_dir: " + missing + "}\n",
       {},
       invalid + "path.static_dir: " + missing + ": No such file or directory"},
      {"path: {scripts_dir: " + root_.File("a-file") + "}\n",
       {},
       invalid + "path.scripts_dir: " + root_.File("a-file") + ": not a directory"},
      {"path: {tools_dir: no-tools}\n",
       {},
       invalid + "path.tools_dir: no-tools: No such file or directory (relative to the working directory " +
           fs::canonical(root_.path()).string() + ")"},
      {"path: {conf_dir: " + missing + "}\n",
       {},
       invalid + "path.conf_dir: " + missing + ": No such file or directory"},
      {"", {"TMPDIR=" + missing}, "main: upload directory: TMPDIR=" + missing + ": No such file or directory"},
      // An address of no interface of this machine (TEST-NET-1).
      {"service: {ip: 192.0.2.1}\n",
       {},
       "listen tcp 192.0.2.1:" + std::to_string(port_) + ": Cannot assign requested address"},
      {"service: {ip: \"\"}\n", {}, "unable to create local endpoint: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + (c.env.empty() ? "" : c.env[0]));
    WriteLocal(c.local);
    const std::string err = Failure(Start("./bin/merixd", "", c.env));
    constexpr std::string_view kMore = "…";
    if (c.line.ends_with(kMore)) {
      EXPECT_NE(err.find(" " + c.line.substr(0, c.line.size() - kMore.size())), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      ExpectFatalLine(err, c.line);
    }
    EXPECT_FALSE(fs::exists(root_.File("logs")));
    EXPECT_FALSE(fs::exists(root_.File("work")));
  }
}

// One merixd per working directory: a second start from the root of a
// running one stops with one line naming it, before it looks at anything
// there; an offline intake of the running one in the middle of its swap is
// left as it is.
TEST_F(StartupTest, ASecondStartFromTheSameRootChangesNothing) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  auto first = Start();
  ASSERT_TRUE(first->WaitServing("127.0.0.1", port_, 120s)) << first->Stderr();
  const fs::path wd = fs::canonical(root_.path());
  const fs::path target = wd / "conf/cluster-3.yaml";
  ASSERT_NO_FATAL_FAILURE(PlantIntakeCutShortWhileSwapping(wd, target));
  // Another port, so that the port cannot be what stops it.
  WriteLocal("service: {port: " + std::to_string(UnusedLoopbackPort().value_or(0)) + "}\n");
  // The access log of the first one's readiness request is written out.
  std::this_thread::sleep_for(1s);
  const auto before = tests::testing::TreeSnapshot(root_.path());
  ExpectFatalLine(Failure(Start()), "main: a merixd already runs from " + wd.string() + " (PID " +
                                        std::to_string(first->Pid()) +
                                        "); stop it before starting another from this root");
  EXPECT_EQ(tests::testing::TreeSnapshot(root_.path()), before);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(first->WaitServing("127.0.0.1", port_, 10s));
}

// A misspelt section or key, a conf.yaml that others can read and a start
// from another directory than the root do not stop the service: each is said
// once on the terminal (standard error, before the start line) and in the
// application log.
TEST_F(StartupTest, LikelyMistakesAreWarningsOnTheTerminalAndInTheLog) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  WriteLocal("servce: {port: 1}\nservice: {prot: 18190}\n");
  fs::permissions(root_.File("conf/conf.yaml"), static_cast<fs::perms>(0644));
  auto p = Start(root_.File("bin/merixd"), cwd_.path());
  ASSERT_TRUE(p->WaitServing("127.0.0.1", port_, 120s)) << p->Stderr();
  const std::string conf = kit::path::Clean(root_.File("conf/conf.yaml"));
  const std::string root = fs::canonical(root_.path()).string();
  const std::vector<std::string> warnings = {
      conf +
          ": unknown section \"servce\" ignored; the sections are service, log, accesslog, tracing, edition, "
          "path, download, cmdb, creator, file_storage and enable_features",
      conf + ": unknown key \"service.prot\" ignored; the keys of service are ip, port and mode",
      conf +
          " can be read by group or others (mode 0644); it is the file for the repository's secret key: chmod "
          "600 " +
          conf,
      "the working directory " + fs::canonical(cwd_.path()).string() + " is not the root " + root +
          " whose conf/ was read: the relative paths of the configuration (data/, logs/, static/, ...) count from "
          "the working directory; start merixd from " +
          root,
  };
  auto log = kit::fsx::ReadFile(cwd_.File("logs/merixd.log"));
  ASSERT_TRUE(log) << log.error().Text();
  for (const std::string& warning : warnings) {
    const size_t at = log->find("\t" + warning + "\n");
    ASSERT_NE(at, std::string::npos) << *log;
    EXPECT_NE(log->rfind("WARN", at), std::string::npos) << *log;
  }
  const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: ([^\n]*)\n)");
  std::vector<std::string> shown;
  std::string err = p->Stderr();
  for (std::smatch m; std::regex_search(err, m, dated); err = m.suffix()) shown.push_back(m[1]);
  EXPECT_EQ(err, "") << "only dated warning lines";
  EXPECT_EQ(shown, warnings);
  EXPECT_NE(p->Stdout().find(" merixd listening on 127.0.0.1:"), std::string::npos) << p->Stdout();
}

// An offline intake killed while it swapped is completed at the next start,
// which says so in the log, before the service serves; one that cannot be
// completed stops the start with one line that names the files.
TEST_F(StartupTest, AnOfflineIntakeCutShortIsRepairedBeforeServing) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  const fs::path wd = fs::canonical(root_.path());
  const fs::path target = wd / "conf/cluster-3.yaml";
  const fs::path staged = creator::StagedName(target, 0);
  const std::string journal = (wd / std::string(creator::kIntakeJournalName)).string();
  ASSERT_NO_FATAL_FAILURE(PlantIntakeCutShortWhileSwapping(wd, target));
  {
    auto p = Start();
    ASSERT_TRUE(p->WaitServing("127.0.0.1", port_, 120s)) << p->Stderr();
    EXPECT_EQ(kit::fsx::ReadFile(target.string()).value_or(""), "new layout\n");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(journal));
    const std::string log = kit::fsx::ReadFile(root_.File("logs/merixd.log")).value_or("");
    EXPECT_NE(log.find("\tWARN\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tan offline intake cut short while swapping was completed: 1 of its 1 entries swapped in "
                       "now, what they replaced removed (journal " +
                       journal + ")\n"),
              std::string::npos)
        << log;
  }

  // The staged content is gone: nothing can complete the intake.
  ASSERT_TRUE(creator::WriteIntakeJournal(
      wd, {.phase = creator::IntakeJournal::kSwapping,
           .changes = {{.kind = creator::IntakeChange::kAdd, .target = wd / "tools/t.sh", .dev = 1, .ino = 1}}}));
  ExpectFatalLine(Failure(Start()),
                  "main: repair of an interrupted offline intake failed (journal " + journal + "): " + wd.string() +
                      "/tools/t.sh: the package's content is neither there "
                      "nor at " +
                      wd.string() + "/tools/.merix-intake.0 or " + wd.string() + "/tools/.merix-intake-old.0");
  EXPECT_TRUE(fs::exists(journal)) << "kept for the next try";
}

// Uploads are written to the system's temporary directory: one that is
// missing stops the start with one line. The uploads and the copy of the
// hosts file (SSH passwords) that a killed run left go at the next start;
// everything else stays.
TEST_F(StartupTest, TheUploadDirectoryIsCheckedAndLeftoversOfAKilledRunGo) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  const std::string missing = cwd_.File("no-such-dir");
  ExpectFatalLine(Failure(Start("./bin/merixd", "", {"TMPDIR=" + missing})),
                  "main: upload directory: TMPDIR=" + missing + ": No such file or directory");

  tests::testing::TempDir tmp;
  const std::string left = tmp.Write("merixd-upload-Xy12Zw", "part of a package");
  const std::string other = tmp.Write("merixd-notes", "not an upload");
  const std::string hosts = root_.Write("conf/vantrel_hosts.ini", "[all]\n");
  const std::string hostsCopy = root_.Write("conf/vantrel_hosts.ini.tmp.Q1w2E3", "password=secret\n");
  auto p = Start("./bin/merixd", "", {"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(p->WaitServing("127.0.0.1", port_, 120s)) << p->Stderr();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(hostsCopy));
  EXPECT_TRUE(fs::exists(hosts));
  auto log = kit::fsx::ReadFile(root_.File("logs/merixd.log"));
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_NE(log->find("removed " + left + ", left by an earlier run"), std::string::npos) << *log;
}

TEST_F(StartupTest, LaterStepFailuresStopWithTheirMessages) {
  root_.Write("conf/conf.default.yaml", Defaults(port_));
  // data_dir below a regular file.
  root_.Write("blocker", "");
  WriteLocal("path: {data_dir: blocker/data}\n");
  {
    auto err = Failure(Start());
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main: make dirs failed: )")))
        << err;
  }
  // The port is taken.
  auto listener = tools::common::LoopbackSocket::Listen(1);
  ASSERT_TRUE(listener) << listener.error().Text();
  WriteLocal("service: {port: " + std::to_string(listener->Port()) + "}\n");
  {
    auto err = Failure(Start());
    EXPECT_TRUE(err.find("Address already in use") != std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace tests::cmd::merixd
