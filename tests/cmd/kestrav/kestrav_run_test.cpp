// kestrav run as a program: copied into <root>/bin of a temp root with its
// configuration in <root>/conf, started from another directory, against the
// repository server on a loopback port; its archives are read back with
// libarchive and taken in by merixd's intake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "creator/offline_intake.h"
#include "internal/creator/run_state.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/deliver/deploy_control.h"
#include "kit/fsx/fsx.h"
#include "slog/context/context.h"
#include "tests/testing/config_yaml.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/temp_dir.h"
#include "tools/common/child_process.h"
#include "tools/common/loopback.h"
#include "tools/repository/samples.h"
#include "tools/repository/testing/process.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tools::repository::testing;
using tools::repository::Json;

using RunResult = tools::common::Finished;

// Runs `program` with `args` in `cwd`, what it prints collected.
RunResult RunIn(const std::string& cwd, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto finished = tools::common::RunToEnd({.argv = argv, .cwd = cwd});
  // A launch failure is recorded here and a default Finished is returned, so the callers' status
  // and output checks fail instead of reading an empty result.
  EXPECT_TRUE(finished) << finished.error().Text();
  return finished.value_or(RunResult{});
}

// A loopback port that refuses connections (bound, never listening, closed).
int RefusedPort() { return tools::common::UnusedLoopbackPort().value_or(0); }

// Matches the whole of stderr only when it is exactly one line: a date and time stamp, any text,
// then one final newline. The dot does not cross a newline, so a second line fails the match.
const std::regex kStopLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n$)");

class KestravRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binary is copied into ROOT/bin, and the tests expect it to find its configuration at
    // ROOT/conf from its own location rather than from the working directory.
    fs::create_directories(root_.File("bin"));
    fs::copy_file(KESTRAV_BINARY, program_);
    // start_ is the working directory for every run. It is kept apart from the root so that
    // relative feedback paths and the configuration lookup can be told apart.
    fs::create_directories(start_.path());
  }

  // Writes ROOT/conf/conf.default.yaml for a repository at `repoHost`
  // (check_addr too) with downloads from `downloadPrefix`.
  void WriteConfig(const std::string& repoHost, const std::string& downloadPrefix, const std::string& edition) {
    YAML::Node conf = tests::testing::FullConfig();
    conf["log"]["logfile"]["filename"] = "log/kestrav.log";
    conf["edition"] = edition;
    conf["download"]["download_max_threads"] = 2;
    conf["download"]["download_url_prefix"] = downloadPrefix;
    conf["cmdb"]["access_key"] = rt::kAccessKey;
    conf["cmdb"]["secret_key"] = rt::kSecretKey;
    conf["cmdb"]["host"] = repoHost;
    conf["cmdb"]["gateway_host"] = rt::kGatewayHost;
    conf["creator"]["parallelism"] = 1;
    conf["creator"]["check_online_timeout"] = 3;
    // check_addr names the same host as cmdb.host, so the online check before a build reaches the
    // repository, or the refused port when there is no repository.
    conf["creator"]["check_addr"] = repoHost;
    root_.Write("conf/conf.default.yaml", tests::testing::ConfigText(conf));
    const std::string source = std::getenv("MERIX_SOURCE_DIR") ? std::getenv("MERIX_SOURCE_DIR") : ".";
    fs::create_directories(root_.File("static"));
    fs::create_directories(root_.File("scripts"));
    fs::create_directories(root_.File("tools"));
    // The script and the tool are copied into the root because the installation archive is later
    // expected to carry both.
    fs::copy_file(source + "/scripts/merx-worker.py", root_.File("scripts/merx-worker.py"));
    fs::copy_file(source + "/tools/check_install_env.sh", root_.File("tools/check_install_env.sh"));
  }

  void StartRepository() {
    auto seed = tools::repository::WriteSamples(repoDir_.path(), {.access_key = rt::kAccessKey,
                                                                  .secret_key = rt::kSecretKey,
                                                                  .gateway_host = rt::kGatewayHost,
                                                                  .payload_size = 64});
    ASSERT_TRUE(seed) << seed.error().Text();
    auto started = rt::RepositoryProcess::Start(*seed, repoDir_.File("files"));
    ASSERT_TRUE(started) << started.error().Text();
    repo_ = std::move(*started);
    // The proxy variables are removed from this process's environment so that loopback requests
    // from later runs that inherit it are not sent through a proxy.
    for (const char* v : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(v);
  }

  RunResult Kestrav(const std::vector<std::string>& args) { return RunIn(start_.path(), program_, args); }

  // The one archive in the root.
  std::vector<std::string> Archives() {
    std::vector<std::string> found;
    // Only the root itself is scanned, not its subdirectories. Callers assert exactly one archive,
    // so each build's archive must be removed before the next build.
    for (const auto& e : fs::directory_iterator(root_.path())) {
      if (e.path().string().ends_with(".tar.gz")) found.push_back(e.path().string());
    }
    return found;
  }

  tests::testing::TempDir root_;
  tests::testing::TempDir start_;
  tests::testing::TempDir repoDir_;
  std::unique_ptr<rt::RepositoryProcess> repo_;
  // Built from root_, which must stay declared above this member because members are initialised
  // in declaration order.
  const std::string program_ = root_.File("bin/kestrav");
};

TEST_F(KestravRunTest, OptionErrorsAndHelpEndBeforeTheConfiguration) {
  auto none = Kestrav({});
  // With no arguments the program stops with status 1 and a single stamped line asking for the
  // feedback path.
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(std::regex_match(none.err, kStopLine)) << none.err;
  EXPECT_NE(none.err.find("feedbackPath option must be set if you want to build upgrade package"), std::string::npos);

  auto help = Kestrav({"-?"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--feedbackPath"), std::string::npos) << help.out;
  // The private installation option is accepted but left out of the help text.
  EXPECT_EQ(help.out.find("_private_option_install"), std::string::npos);

  auto bogus = Kestrav({"--bogus"});
  // An unknown option exits with status 2, distinct from the 1 of a failed build.
  EXPECT_EQ(bogus.status, 2);
  EXPECT_FALSE(bogus.err.empty());
}

TEST_F(KestravRunTest, ConfigurationComesFromBesideTheProgramAndFeedbackFromTheStartDirectory) {
  auto missing = Kestrav({"--_private_option_install"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(std::regex_match(missing.err, kStopLine)) << missing.err;
  // The missing file is named by an absolute path under the root. This shows the lookup is made
  // relative to the program and not to start_.
  EXPECT_NE(
      missing.err.find("main: loadConfig(): config files not found: [" + root_.path() + "/conf/conf.default.yaml"),
      std::string::npos)
      << missing.err;

  // The repository host is a refused loopback port and downloads point at port 1, so nothing can
  // be fetched and only path handling is exercised.
  WriteConfig("127.0.0.1:" + std::to_string(RefusedPort()), "http://127.0.0.1:1/download", "plenar");
  auto feedback = Kestrav({"-f", "sub/feedback.json", "ignored"});
  EXPECT_EQ(feedback.status, 1);
  EXPECT_TRUE(feedback.err.starts_with("get feedback error, err=")) << feedback.err;
  // The relative -f path is resolved against the start directory, and the extra positional
  // argument is ignored.
  EXPECT_NE(feedback.err.find(start_.path() + "/sub/feedback.json"), std::string::npos) << feedback.err;
  // The stop line carries the reason too.
  const std::string reason =
      feedback.err.substr(0, feedback.err.find('\n')).substr(std::strlen("get feedback error, err="));
  EXPECT_TRUE(feedback.err.ends_with(" build pkg error: " + reason + "\n")) << feedback.err;
  EXPECT_TRUE(fs::is_directory(root_.File("data"))) << "data_dir made under the root";

  // Settings that cannot work stop the start with one dated line naming them.
  const std::pair<std::string, std::string> refused[] = {
      {"creator: {offline_tmp: .}\n",
       "main: loadConfig(): invalid config: creator.offline_tmp: . is the working directory"},
      {"path: {static_dir: /}\n", "main: loadConfig(): invalid config: path.static_dir: / is the root directory"},
      {"download: {download_dir: /}\n",
       "main: loadConfig(): invalid config: download.download_dir: / is the root directory"},
      {"cmdb: {host: \"\"}\n", "main: loadConfig(): cmdb.host is empty in conf/conf.yaml"},
      {"cmdb: {secret_key: null}\n", "main: loadConfig(): cmdb.secret_key is empty in conf/conf.yaml"},
      {"creator: {check_addr: \"\"}\n", "main: loadConfig(): creator.check_addr is empty in conf/conf.yaml"},
      {"download: {download_url_prefix: \"\"}\n",
       "main: loadConfig(): download.download_url_prefix is empty in conf/conf.yaml"},
  };
  for (const auto& [local, line] : refused) {
    SCOPED_TRACE(local);
    // conf/conf.yaml is rewritten on every pass, so only one bad setting is layered over the
    // defaults at a time. An empty string and a null are both refused as empty.
    root_.Write("conf/conf.yaml", local);
    auto r = Kestrav({"--_private_option_install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, kStopLine)) << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  // An edition that is not shipped: refused before the build, for an upgrade
  // too, in the words and with the status of an installation build.
  root_.Write("conf/conf.yaml", "edition: x\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--_private_option_install"}, std::vector<std::string>{"-f", "sub/feedback.json"}}) {
    auto r = Kestrav(args);
    // The whole of stderr is the bare message, with no date stamp.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "no such edition x\n");
  }
}

// What works but is likely a mistake reaches the console too, once, before the
// build's own output.
TEST_F(KestravRunTest, LikelyMistakesAreWarnedOnStandardError) {
  WriteConfig("127.0.0.1:" + std::to_string(RefusedPort()), "http://127.0.0.1:1/download", "plenar");
  // The misspelt section name is one the schema does not know, so it must be warned about and
  // ignored rather than stop the run.
  root_.Write("conf/conf.yaml", "servce: {port: 1}\n");
  // The mode is set explicitly so that the group-readable warning does not depend on the umask the
  // file was created under.
  fs::permissions(root_.File("conf/conf.yaml"), static_cast<fs::perms>(0644));
  auto r = Kestrav({"-f", "sub/feedback.json"});
  EXPECT_EQ(r.status, 1);
  const std::string conf = root_.path() + "/conf/conf.yaml";
  // Both stamped warnings must appear in this order before the build's feedback error, which takes
  // up the rest of stderr.
  const std::regex warnings(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: )" + std::string(".*unknown section \"servce\" ignored.*\n") +
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: .* can be read by group or others \(mode 0644\).*\n)" +
      "get feedback error, err=[^]*");
  EXPECT_TRUE(std::regex_match(r.err, warnings)) << r.err;
  EXPECT_NE(r.err.find("warning: " + conf + ": unknown section \"servce\""), std::string::npos) << r.err;
}

// Entries in the order of a lexical depth-first walk: compared element by element.
bool InWalkOrder(const std::vector<std::string>& names) {
  // Splits a name into path elements. A trailing slash yields an empty last element, which is
  // dropped so that a directory entry such as top/ compares as {top}.
  auto elements = [](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::path(name)) {
      if (!e.empty()) out.push_back(e.string());
    }
    return out;
  };
  for (size_t i = 1; i < names.size(); ++i) {
    // Comparing element by element puts a directory's contents before a sibling that shares its
    // prefix. For example, a/b comes before a.txt because a < a.txt, although as plain strings
    // a.txt sorts first. The strict < also rejects duplicate names.
    if (!(elements(names[i - 1]) < elements(names[i]))) return false;
  }
  return true;
}

const tests::testing::ReadEntry* Find(const std::vector<tests::testing::ReadEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST_F(KestravRunTest, AnOfflineBuilderStopsWithTheNetworkLine) {
  const std::string host = "127.0.0.1:" + std::to_string(RefusedPort());
  // Both the repository and the download prefix point at the refusing port, so the check before
  // the build fails.
  WriteConfig(host, "http://" + host + "/download", "plenar");
  auto r = Kestrav({"--_private_option_install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, kStopLine)) << r.err;
  EXPECT_TRUE(r.err.ends_with(" build pkg error: Connect http://" + host + " error, please check your network.\n"))
      << r.err;
}

TEST_F(KestravRunTest, BuildsBothKindsAgainstTheRepositoryAndTheIntakeTakesTheInstallation) {
  StartRepository();
  // The configuration points at the running repository process, with the keys its samples were
  // seeded with.
  WriteConfig(repo_->HostPort(), repo_->DownloadPrefix(), "plenar");

  // The installation package.
  auto install = Kestrav({"--_private_option_install"});
  ASSERT_EQ(install.status, 0) << install.err;
  auto archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  const std::string archive = archives[0];
  const std::string top =
      fs::path(archive).filename().string().substr(0, fs::path(archive).filename().string().size() - 7);
  EXPECT_TRUE(std::regex_match(top, std::regex(R"(vantrel-private-1\d{3}-\d+)"))) << top;
  EXPECT_NE(install.err.find("Packaging...\nPackage successfully! Path：" + archive + "\n"), std::string::npos)
      << install.err;
  bool ok = false;
  auto entries = tests::testing::ReadTarGz(archive, &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.is_dir, e.name.ends_with("/")) << e.name;
  }
  ASSERT_FALSE(names.empty());
  // The first entry must be the top directory, so the archive unpacks into one folder.
  EXPECT_EQ(names[0], top + "/");
  EXPECT_TRUE(InWalkOrder(names));
  EXPECT_EQ(Find(entries, top + "/merx_file")->content, R"({"is_install":true})");
  // The builder's configuration (with the repository keys) stays home.
  EXPECT_EQ(Find(entries, top + "/conf/conf.default.yaml"), nullptr);
  for (const auto& e : entries) {
    EXPECT_EQ(e.content.find(rt::kSecretKey), std::string::npos) << e.name;
    EXPECT_EQ(e.content.find(rt::kAccessKey), std::string::npos) << e.name;
  }
  for (std::string f : {"/conf/cluster-7.yaml", "/conf/new_components.yaml", "/scripts/merx-worker.py",
                        "/tools/check_install_env.sh", "/data/"}) {
    EXPECT_NE(Find(entries, top + f), nullptr) << f;
  }
  bool hasDeps = false;
  // A deps.yaml must lie somewhere under static/, and its depth is not fixed.
  for (const auto& n : names) hasDeps |= n.ends_with("/deps.yaml") && n.starts_with(top + "/static/");
  EXPECT_TRUE(hasDeps);

  // merixd takes it in.
  {
    tests::testing::TempDir merixd;
    fs::create_directories(merixd.File("offline"));
    fs::create_directories(merixd.File("static"));
    fs::copy_file(archive, merixd.File("offline/pkg.tar.gz"));
    // The intake is given the relative path static, so the test moves into the merixd root for the
    // intake and then moves back.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(merixd.path().c_str()), 0);
    creator::Config config;
    config.offline_pkg_path = merixd.File("offline");
    config.offline_tmp = merixd.File("offline_tmp");
    // An installation run, as merixd's wiring makes its intake.
    auto runState = std::make_shared<internal::creator::RunState>(std::make_shared<internal::deliver::DeployControl>(
        internal::deliver::DeployControlDeps{}, internal::edition::Edition{}));
    ASSERT_TRUE(runState->RunCreator("install", nullptr, nullptr, "static"));
    creator::OfflineIntake intake(config, "static", creator::NewIntakeRun(runState));
    auto reply = intake.ExtractOfflinePkg(slog::context::WithLogger(kit::ctx::Context(), slog::NewNop()), {});
    // The old working directory is restored before the reply is checked, so a failed assertion
    // does not leave later tests inside the temp directory.
    ASSERT_EQ(::chdir(here), 0);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_TRUE(fs::exists(merixd.File("conf/new_components.yaml")));
    EXPECT_TRUE(fs::exists(merixd.File("scripts/merx-worker.py")));
    EXPECT_TRUE(fs::exists(merixd.File("tools/check_install_env.sh")));
    EXPECT_EQ(*kit::fsx::ReadFile(merixd.File("merx_file")), R"({"is_install":true})");
    for (const auto& n : names) {
      if (n.starts_with(top + "/static/")) {
        // Each static entry must land at its archive path, with the top directory stripped,
        // relative to the merixd root.
        EXPECT_TRUE(fs::exists(merixd.File(n.substr(top.size() + 1)))) << n;
      }
    }
  }

  // An upgrade package for one host whose mysql is older.
  std::string details;
  int i = 0;
  for (const auto& pkg : tools::repository::SamplePackages()) {
    // mysql is reported at 0.0.1 and every other component at its sample version, so only mysql is
    // out of date.
    const std::string version = pkg.StoredName() == "mysql" ? "0.0.1" : pkg.version;
    // Each detail gets a distinct key (d0, d1, ...) holding the component name, its from-version
    // and the same host IP. The details are joined by commas into one JSON object.
    details += (details.empty() ? "" : ",") + std::string("\"d") + std::to_string(i++) + "\":{\"component\":\"" +
               internal::deliver::deploy::worker::ComponentName(pkg.StoredName()) + "\",\"fromVersion\":\"" + version +
               "\",\"ip\":\"10.0.0.1\"}";
  }
  start_.Write("feedback.json", "{\"details\":{" + details + "}}");
  // Removed so that Archives() finds only the upgrade archive.
  fs::remove(archive);
  auto upgrade = Kestrav({"-f", "feedback.json"});
  ASSERT_EQ(upgrade.status, 0) << upgrade.err;
  archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  entries = tests::testing::ReadTarGz(archives[0], &ok);
  ASSERT_TRUE(ok);
  const std::string utop =
      fs::path(archives[0]).filename().string().substr(0, fs::path(archives[0]).filename().string().size() - 7);
  names.clear();
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(Find(entries, utop + "/merx_file")->content, R"({"is_install":false})");
  std::vector<std::string> confs, scriptsAndTools, packages;
  for (const auto& n : names) {
    // Adding 6 to utop.size() also strips the "/conf/" that follows the top name, so only the file
    // names remain, and the conf/ directory entry itself is skipped.
    if (n.starts_with(utop + "/conf/") && n != utop + "/conf/") confs.push_back(n.substr(utop.size() + 6));
    // The ends_with("s/") test drops the scripts/ and tools/ directory entries, so only files
    // below them are collected, and an upgrade must carry none.
    if ((n.starts_with(utop + "/scripts/") || n.starts_with(utop + "/tools/")) && !n.ends_with("s/"))
      scriptsAndTools.push_back(n);
    if (n.ends_with(".tar.gz")) packages.push_back(fs::path(n).filename().string());
  }
  EXPECT_EQ(confs, (std::vector<std::string>{"cluster-1.yaml", "cluster-3.yaml", "cluster-5.yaml", "cluster-7.yaml",
                                             "new_components.yaml"}));
  EXPECT_TRUE(scriptsAndTools.empty());
  EXPECT_EQ(packages, std::vector<std::string>{"mysql.tar.gz"});

  // Everything current: nothing to build.
  fs::remove(archives[0]);
  // The lambda runs at once and yields mysql's sample version, which replaces 0.0.1 so that every
  // component is reported current.
  start_.Write("feedback.json", "{\"details\":{" +
                                    std::regex_replace(details, std::regex("0\\.0\\.1"),
                                                       [] {
                                                         for (const auto& p : tools::repository::SamplePackages())
                                                           if (p.StoredName() == "mysql") return p.version;
                                                         return std::string();
                                                       }()) +
                                    "}}");
  auto latest = Kestrav({"-f", "feedback.json"});
  EXPECT_EQ(latest.status, 0) << latest.err;
  // The stamped latest-version line must end stderr, and no archive may be written.
  EXPECT_TRUE(std::regex_search(
      latest.err,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} You have the latest version! There's no need to upgrade\.\n$)")))
      << latest.err;
  EXPECT_TRUE(Archives().empty());

  // A package the repository fails to deliver ends the build without an archive.
  repo_->AddFault({{"path", ".*/mysql\\.tar\\.gz"}, {"status", 500}});
  start_.Write("feedback.json", "{\"details\":{" + details + "}}");
  auto failed = Kestrav({"-f", "feedback.json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("mysql download error, please retry\n"), std::string::npos) << failed.err;
  // The download failure appears once on its own line and again at the end of the stop line.
  EXPECT_NE(failed.err.find(" build pkg error: mysql download error, please retry\n"), std::string::npos) << failed.err;
  EXPECT_TRUE(Archives().empty());
}

}  // namespace
