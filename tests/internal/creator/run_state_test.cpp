// Headers of the deployment engine name the creator service's packages from
// the global namespace: they compile after internal::creator is declared.
namespace internal::creator {}
#include "internal/deliver/deploy/gather.h"

#include "internal/creator/run_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "internal/creator/package_files.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "slog/context/context.h"
#include "tests/internal/creator/creator_testing.h"
#include "tests/testing/fake_run.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/recording_logger.h"
#include "tests/testing/wait.h"
#include "tools/common/loopback.h"

namespace internal::creator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using tests::testing::FakeRun;
using tests::testing::WaitUntil;

// Each test gets a fresh RunState over a DeployControl built from empty dependencies, with static
// and download directories already present. control_ aliases that same control so tests can set
// its run object and read its progress.
class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path + "/static");
    fs::create_directories(dir_.path + "/download");
  }
  std::string Static() const { return dir_.path + "/static"; }

  // A package whose download fails at once (nothing listens on port 1).
  ComponentPackage Unreachable(const std::string& name, const std::string& group = "mygroup",
                               const std::string& version = "1.0.0") const {
    // The download target is download/<name>/<name>.tar.gz under the temporary root. The group
    // defaults to mygroup and the version to 1.0.0.
    return {name,
            version,
            "http://127.0.0.1:1/" + name + ".tar.gz",
            dir_.path + "/download/" + name + "/" + name + ".tar.gz",
            group,
            ""};
  }

  TempDir dir_;
  std::shared_ptr<deliver::DeployControl> sharedControl_ =
      std::make_shared<deliver::DeployControl>(deliver::DeployControlDeps{}, edition::Edition{});
  deliver::DeployControl& control_ = *sharedControl_;
  // Declared after sharedControl_ because members initialise in declaration order; the state must
  // receive a control that already exists.
  RunState state_{sharedControl_};
};

// A loopback listener that takes connections and never answers, until
// Close: downloads from it hold their pool worker.
class SilentServer {
 public:
  SilentServer() {
    auto listener = tools::common::LoopbackSocket::Listen(64);
    // If listening fails, the test is marked failed and the server stays inert: Port() is 0 and
    // Close returns at once because listener_ is empty.
    if (!listener) {
      ADD_FAILURE() << "cannot listen on loopback: " << listener.error().Text();
      return;
    }
    port_ = listener->Port();
    listener_.emplace(std::move(*listener));
    // The acceptor keeps each accepted descriptor open without reading or writing, so a client's
    // request hangs. accept4 failing, as it does after the shutdown in Close, ends the loop.
    acceptor_ = std::thread([this] {
      for (int c; (c = ::accept4(listener_->Fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        accepted_.emplace_back(c);
      }
    });
  }
  ~SilentServer() { Close(); }

  int Port() const { return port_; }
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  // Ends every connection (their downloads fail) and stops listening.
  void Close() {
    if (!listener_) return;
    ::shutdown(listener_->Fd(), SHUT_RDWR);  // wakes the acceptor
    // Joined before listener_ is reset, so the acceptor never touches a closed descriptor.
    acceptor_.join();
    listener_.reset();
    std::lock_guard lock(mu_);
    // Clearing the vector closes every accepted descriptor, which makes the held downloads fail.
    accepted_.clear();
  }

 private:
  std::optional<tools::common::LoopbackSocket> listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards accepted_
  std::vector<kit::fsx::UniqueFd> accepted_;
};

// Actions are case sensitive: Install and the empty string are refused without starting a run.
// Install ids match s<digits> and upgrade ids match u<digits>.
TEST_F(RunStateTest, RunCreatorAcceptsOnlyTheTwoActionsAndNamesTheRunByIt) {
  EXPECT_EQ(state_.RunCreator("Install", nullptr, nullptr, Static()).error().Text(),
            "action should be install or upgrade");
  EXPECT_EQ(state_.RunCreator("", nullptr, nullptr, Static()).error().Text(), "action should be install or upgrade");
  EXPECT_FALSE(state_.Info().running);

  auto install = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(install);
  EXPECT_TRUE(std::regex_match(*install, std::regex("s[0-9]+")));
  EXPECT_TRUE(state_.Info().IsInstall());
  auto upgrade = state_.RunCreator("upgrade", nullptr, nullptr, Static());  // takes over: no downloader
  ASSERT_TRUE(upgrade);
  EXPECT_TRUE(std::regex_match(*upgrade, std::regex("u[0-9]+")));
  EXPECT_EQ(state_.Info().creatorID, *upgrade);
  // Completing with a superseded id is refused. Only the current id ends the run and clears its id
  // and action.
  EXPECT_EQ(state_.CompleteCreator(*install).error().Text(), "other creator is running");
  ASSERT_TRUE(state_.CompleteCreator(*upgrade));
  RunInfo info = state_.Info();
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.creatorID, "");
  EXPECT_EQ(info.action, "");
}

TEST_F(RunStateTest, TakeoverIsRefusedWhileTheDownloaderRunsAndAllowedOnceItCompleted) {
  auto first = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(first);
  fs::create_directories(Static() + "/mygroup");
  // The package's download fails at once, yet the downloader stays running until
  // CompleteDownloader; the next two calls are refused because of it.
  auto d = state_.RunDownloader({}, Static(), {Unreachable("a")}, 1);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(std::regex_match(*d, std::regex("d[0-9]+")));
  EXPECT_EQ(state_.RunDownloader({}, Static(), {}, 1).error().Text(), "other downloader is running");
  EXPECT_EQ(state_.RunCreator("upgrade", nullptr, nullptr, Static()).error().Text(), "other creator is running");
  EXPECT_EQ(state_.Info().creatorID, *first);

  // A wrong downloader id gets the same text as a busy downloader.
  EXPECT_EQ(state_.CompleteDownloader("d-other").error().Text(), "other downloader is running");
  ASSERT_TRUE(state_.CompleteDownloader(*d));
  auto second = state_.RunCreator("upgrade", nullptr, nullptr, Static());
  ASSERT_TRUE(second);
  RunInfo info = state_.Info();
  EXPECT_EQ(info.downloaderID, "");  // the takeover reset the downloader
  // Progress is empty after the takeover, so the previous downloader's records are no longer
  // reported.
  EXPECT_TRUE(state_.GetDownloadProgress().empty());
}

// An offline intake and a downloader never overlap: each refuses while the
// other is under way, and the run's static directory is known to the intake.
TEST_F(RunStateTest, AnOfflineIntakeAndADownloaderExcludeEachOther) {
  // The run's static directory is empty before any run and is set by RunCreator.
  EXPECT_EQ(state_.Info().staticDir, "");
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  EXPECT_EQ(state_.Info().staticDir, Static());
  fs::create_directories(Static() + "/mygroup");
  auto d = state_.RunDownloader({}, Static(), {Unreachable("a")}, 1);
  ASSERT_TRUE(d) << d.error().Text();
  // The intake cannot begin while a downloader is running.
  EXPECT_EQ(state_.BeginOfflineIntake().error().Text(), "other downloader is running");
  ASSERT_TRUE(state_.CompleteDownloader(*d));

  ASSERT_TRUE(state_.BeginOfflineIntake());
  // While an intake is open, RunDownloader is refused and no downloader is marked as running.
  EXPECT_EQ(state_.RunDownloader({}, Static(), {Unreachable("a")}, 1).error().Text(),
            "an offline package is being taken in");
  EXPECT_FALSE(state_.Info().downloaderRunning);
  // Ending the intake lets a downloader start again.
  state_.EndOfflineIntake();
  EXPECT_TRUE(state_.RunDownloader({}, Static(), {Unreachable("a")}, 1));
}

TEST_F(RunStateTest, ReleaseDropsDownloaderAndRunnerAndRestsTheDeployControl) {
  auto id = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(id);
  ASSERT_TRUE(state_.RunDownloader({}, Static(), {}, 2));
  control_.SetEntity(std::make_shared<FakeRun>());
  tests::testing::FakeWorker worker({"10.0.0.1"});
  // The first runner id is "0". value_or("?") turns a failed start into a plain mismatch instead
  // of a crash.
  ASSERT_EQ(state_.RunRunner({}, worker).value_or("?"), "0");
  RunInfo before = state_.Info();
  EXPECT_NE(before.downloaderID, "");
  EXPECT_EQ(before.runnerID, "0");

  // Completing the creator drops both the downloader and runner ids, and clears the control's run
  // object.
  ASSERT_TRUE(state_.CompleteCreator(*id));
  RunInfo after = state_.Info();
  EXPECT_EQ(after.downloaderID, "");
  EXPECT_EQ(after.runnerID, "");
  EXPECT_EQ(control_.Entity(), nullptr);
}

// A release while the run task still submits: the released pool refuses the
// rest (each logged, the packages stay pending in the retired downloader), the
// downloads already running end into the retired downloader, and a new run
// and downloader start at once.
TEST_F(RunStateTest, AReleaseWhileDownloadsAreSubmittedStopsTheSubmissions) {
  SilentServer server;
  auto logger = std::make_shared<tests::testing::RecordingLogger>();
  // Counts logged errors for a refused submission. Each package still waiting when the pool is
  // released should produce exactly one.
  auto refusals = [&] {
    return std::ranges::count_if(logger->Errors(), [](const std::string& line) {
      return line.find("submit download task error:the task pool is released pkg_name:") != std::string::npos;
    });
  };
  // The context carries the recording logger, so the downloader's logs reach it.
  const auto ctx = slog::context::WithLogger(kit::ctx::Context(), logger);
  auto id = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(id);
  std::vector<ComponentPackage> pkgs;
  // Ten packages all aimed at the silent server. With two workers, two downloads hang there and
  // the other eight are still to be submitted.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "p" + std::to_string(i);
    pkgs.push_back({name, "1.0.0", "http://127.0.0.1:" + std::to_string(server.Port()) + "/" + name + ".tar.gz",
                    dir_.path + "/download/" + name + "/" + name + ".tar.gz", "mygroup", ""});
  }
  ASSERT_TRUE(state_.RunDownloader(ctx, Static(), pkgs, 2));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }));  // two workers, both held

  // Completing the creator mid-submission releases the pool. The expected 8 refusals is 10
  // packages minus the 2 held, and the server still counts only 2 connections.
  ASSERT_TRUE(state_.CompleteCreator(*id));
  ASSERT_TRUE(WaitUntil([&] { return refusals() == 8; }));
  EXPECT_EQ(server.Accepted(), 2u);
  // The retired downloader's records are no longer shown.
  EXPECT_TRUE(state_.GetDownloadProgress().empty());

  auto next = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(next);
  // A new run and downloader start at once, even though the retired downloader still has two
  // downloads held.
  auto d = state_.RunDownloader(ctx, Static(), {Unreachable("q")}, 2);
  ASSERT_TRUE(d) << d.error().Text();
  server.Close();  // the two held downloads fail into the retired downloader
  // Only q is listed, and it is failed. The two held downloads, which fail after Close, add
  // nothing to the new downloader's progress.
  ASSERT_TRUE(WaitUntil([&] {
    auto p = state_.GetDownloadProgress();
    return p.size() == 1 && p[0].Status == kDownloadFailed;
  }));
  EXPECT_EQ(state_.GetDownloadProgress()[0].Name, "q");
}

TEST_F(RunStateTest, RunnerStartsOnceAndAgainOnlyAfterAFailedStart) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  tests::testing::FakeWorker worker({"10.0.0.1"});
  // No run object: the deploy control refuses, and the runner may start again.
  for (int i = 0; i < 2; ++i) {
    // Without a run object, RunRunner fails with the control's precondition error and leaves the
    // runner free. The second try therefore gets the same error, not "other runner is running".
    auto refused = state_.RunRunner({}, worker);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "[100001]ERR_FAILED_PRECONDITION: deploy control is not ready");
  }
  auto run = std::make_shared<FakeRun>();
  // The fake deployment ends failed at once, putting the control in the failed state that a retry
  // requires.
  run->outcome = deliver::deploy::kStatusFailed;
  control_.SetEntity(run);
  ASSERT_TRUE(state_.RunRunner({}, worker));
  // A second runner is refused while the first is recorded.
  EXPECT_EQ(state_.RunRunner({}, worker).error().Text(), "other runner is running");
  ASSERT_TRUE(WaitUntil([&] { return control_.GetProgress()->Status == deliver::deploy::kStatusFailed; }));
  EXPECT_TRUE(state_.RetryRunner({}));  // the retry does not look at the runner
}

// A retry is taken only from a failed deployment, and a start whose
// preparation failed (a host still down) ends failed: the next retry is
// taken, and so is a new runner.
TEST_F(RunStateTest, ARetryWhosePreparationFailsLeavesTheRunFailedAndRetriable) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  tests::testing::FakeWorker worker({"10.0.0.1"});
  auto run = std::make_shared<FakeRun>();
  run->outcome = deliver::deploy::kStatusFailed;
  control_.SetEntity(run);
  ASSERT_TRUE(state_.RunRunner({}, worker));
  // The run counts its start before it ends the record: the status is waited for.
  ASSERT_TRUE(WaitUntil([&] { return control_.GetProgress()->Status == deliver::deploy::kStatusFailed; }));
  // The first start ran Deliver once.
  EXPECT_EQ(run->runs.load(), 1);

  // Preparation now fails. The retry is refused with an error built from the preparation failure,
  // and the progress stays failed with that reason added to its message.
  run->initEnv = [] { return kit::gerr::Result<void>(kit::gerr::Fail("ssh: connect to 10.0.0.1:22 failed")); };
  auto refused = state_.RetryRunner({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[100011]ERR_INTERNAL: 环境检查失败，错误详情:ssh: connect to 10.0.0.1:22 failed");
  auto progress = control_.GetProgress();
  EXPECT_EQ(progress->Status, deliver::deploy::kStatusFailed);
  EXPECT_EQ(progress->ToMsg(), "部署失败\n环境检查失败，错误详情:ssh: connect to 10.0.0.1:22 failed");

  run->initEnv = [] { return kit::gerr::Result<void>{}; };
  run->outcome = deliver::deploy::kStatusDone;
  // With preparation passing and the fake deployment done, the retry runs Deliver a second time.
  // Once the status is done, a further retry is refused.
  ASSERT_TRUE(state_.RetryRunner({}));
  ASSERT_TRUE(WaitUntil([&] { return control_.GetProgress()->Status == deliver::deploy::kStatusDone; }));
  EXPECT_EQ(run->runs.load(), 2);
  EXPECT_EQ(state_.RetryRunner({}).error().Text(), "retry fail, deliver status not equal failed");
}

// Retries that come together start one deployment: while a start is under
// way (here held in its hosts' preparation) every other retry is refused
// with the retry's text, and so is a new runner.
TEST_F(RunStateTest, RetriesAtOnceStartOneDeployment) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  tests::testing::FakeWorker worker({"10.0.0.1"});
  auto run = std::make_shared<FakeRun>();
  run->outcome = deliver::deploy::kStatusFailed;
  control_.SetEntity(run);
  ASSERT_TRUE(state_.RunRunner({}, worker));
  ASSERT_TRUE(WaitUntil([&] { return control_.GetProgress()->Status == deliver::deploy::kStatusFailed; }));

  // initEnv counts each caller and holds it until release is set. Each retry thread then records
  // whether it was accepted or the text it was refused with.
  constexpr int kRetries = 6;
  std::mutex mu;
  std::condition_variable cv;
  int preparing = 0, answered = 0;
  bool release = false;
  run->initEnv = [&] {
    std::unique_lock lock(mu);
    ++preparing;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return kit::gerr::Result<void>{};
  };
  std::vector<std::string> refusals;
  int accepted = 0;
  std::vector<std::thread> retries;
  for (int i = 0; i < kRetries; ++i) {
    retries.emplace_back([&] {
      auto r = state_.RetryRunner({});
      std::lock_guard lock(mu);
      if (r)
        ++accepted;
      else
        refusals.push_back(r.error().Text());
      ++answered;
      cv.notify_all();
    });
  }
  {
    // Every retry has either been answered or is preparing a deployment.
    std::unique_lock lock(mu);
    // Waits until all six threads are either answered or held in preparation. At that point the
    // one accepted retry is still inside its start.
    cv.wait(lock, [&] { return preparing + answered == kRetries; });
  }
  // A new runner is refused while the retry's start is held.
  EXPECT_EQ(state_.RunRunner({}, worker).error().Text(), "other runner is running");
  {
    std::lock_guard lock(mu);
    // release is set under the lock so the waiting predicate sees it, and the notify follows.
    release = true;
  }
  cv.notify_all();
  for (auto& t : retries) t.join();

  // Exactly one retry passed into preparation; the other five got the status refusal.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refusals, std::vector<std::string>(kRetries - 1, "retry fail, deliver status not equal failed"));
  control_.Wait();
  EXPECT_EQ(run->runs.load(), 2);  // the first start and one retry
}

// The table pins the rounding. 50 of 200 gives 25, but 24 when failed; 200 of 200 failed gives 99;
// 1 of 3 truncates to 33; a total of 0 gives 0 whatever completed says.
TEST(DownloadPercentTest, FailedDownloadsNeverShowAHundred) {
  struct Case {
    int64_t total, completed;
    bool failed;
    int32_t want;
  };
  const Case cases[] = {
      {200, 50, true, 24},  {0, 0, true, 0},   {200, 200, true, 99}, {200, 0, true, 0},
      {200, 50, false, 25}, {0, 10, false, 0}, {3, 1, false, 33},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadPercent(c.total, c.completed, c.failed), c.want)
        << c.total << " " << c.completed << " " << c.failed;
  }
}

// Names and groups must be one path segment. Values containing "}, {", " # " or a comma, which
// would break a deps.yaml flow line, are refused too.
TEST_F(RunStateTest, NamesThatAreNotOnePathSegmentOrBreakDepsLinesAreRefused) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  const ComponentPackage bad[] = {
      Unreachable("../x"),
      Unreachable("a/b"),
      Unreachable(".."),
      Unreachable(""),
      Unreachable("a", "../etc"),
      Unreachable("a", "g/h"),
      Unreachable("a", "mygroup", "1.0}, {name: x"),
      Unreachable("a", "mygroup", "1.0 # c"),
      Unreachable("a,b"),
  };
  for (const ComponentPackage& pkg : bad) {
    auto refused = state_.RunDownloader({}, Static(), {pkg}, 1);
    EXPECT_FALSE(refused) << pkg.Name << " " << pkg.GroupName << " " << pkg.Version;
    // A refused request leaves no downloader running, so the next bad package is checked on its
    // own.
    EXPECT_FALSE(state_.Info().downloaderRunning);
  }
  // Letters, digits, dash, underscore, dot and plus are accepted in the name, group and version.
  EXPECT_TRUE(state_.RunDownloader({}, Static(), {Unreachable("a-b_c.1", "logic-db", "1.2.3-rc.1+b5")}, 1));
}

TEST_F(RunStateTest, ClearStaticDirRemovesOnlyPackageGroupDirectories) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  // Creates every group directory the clear is meant to remove, then adds entries it must keep.
  for (const char* group : kDownloaderClearedGroups) fs::create_directories(Static() + "/" + group + "/pkg/main");
  fs::create_directories(Static() + "/conf");
  fs::create_directories(Static() + "/deploy_init");
  fs::remove_all(Static() + "/logic");
  // logic is swapped for a regular file to show that a non-directory with a group's name survives.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(Static() + "/logic", "a file", 0644));
  fs::create_directories(dir_.path + "/elsewhere/keep");
  // The clear must not follow this symlink: the directory it points to keeps its content.
  fs::create_directory_symlink(dir_.path + "/elsewhere", Static() + "/vesk_link");

  ASSERT_TRUE(state_.ClearStaticDir());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(Static())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"conf", "deploy_init", "logic", "vesk_link"}));
  EXPECT_TRUE(fs::is_regular_file(Static() + "/logic"));
  EXPECT_TRUE(fs::exists(dir_.path + "/elsewhere/keep"));
}

// A fresh root has no static directory yet: nothing to clear, and the
// downloads create it. Without a run there is no directory to list at all.
TEST_F(RunStateTest, AMissingStaticDirectoryHasNothingToClear) {
  // Without a run there is no directory to clear, and the call fails.
  EXPECT_FALSE(state_.ClearStaticDir());
  const std::string fresh = dir_.path + "/fresh/static";
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, fresh));
  // With a run whose static directory does not exist yet, the clear succeeds and creates nothing.
  ASSERT_TRUE(state_.ClearStaticDir());
  EXPECT_FALSE(fs::exists(fresh));
  auto d = state_.RunDownloader({}, fresh, {}, 1);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(state_.CompleteDownloader(*d));
}

TEST_F(RunStateTest, AFailedClearResetsTheDownloaderSoANewOneCanStart) {
  const std::string notADir = dir_.path + "/static-file";
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(notADir, "a file", 0644));
  // The run's static directory is a regular file. Clearing it fails when the downloader starts,
  // with an error naming that path.
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, notADir));
  auto failed = state_.RunDownloader({}, Static(), {Unreachable("a")}, 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("static-file"), std::string::npos) << failed.error().Text();
  RunInfo info = state_.Info();
  EXPECT_FALSE(info.downloaderRunning);
  EXPECT_EQ(info.downloaderID, "");
  EXPECT_TRUE(state_.GetDownloadProgress().empty());
  // Still the same run; it can be taken over, and a downloader of the new run starts.
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  EXPECT_TRUE(state_.RunDownloader({}, Static(), {}, 1));
}

// An empty package list completes at once. Completing twice succeeds both times, and no deps file
// or directory is written.
TEST_F(RunStateTest, AnEmptyDownloaderIsDoneAtOnceAndWritesNothing) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  auto d = state_.RunDownloader({}, Static(), {}, 1);
  ASSERT_TRUE(d);
  EXPECT_TRUE(state_.GetDownloadProgress().empty());
  ASSERT_TRUE(state_.CompleteDownloader(*d));
  ASSERT_TRUE(state_.CompleteDownloader(*d));
  EXPECT_TRUE(fs::is_empty(Static()));
}

TEST_F(RunStateTest, FailedDownloadsAreRecordedInAscendingNameOrder) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  // b is passed before a, but the records come back sorted by name.
  auto d = state_.RunDownloader({}, Static(), {Unreachable("b"), Unreachable("a")}, 2);
  ASSERT_TRUE(d);
  ASSERT_TRUE(WaitUntil([&] {
    auto p = state_.GetDownloadProgress();
    return std::all_of(p.begin(), p.end(), [](const DownloadProgress& e) { return e.Status == kDownloadFailed; });
  }));
  auto progress = state_.GetDownloadProgress();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].Name, "a");
  EXPECT_EQ(progress[1].Name, "b");
  // A failed record keeps its error and version and shows 0 percent.
  ASSERT_TRUE(progress[0].Err);
  EXPECT_EQ(progress[0].Percent, 0);
  EXPECT_EQ(progress[0].Version, "1.0.0");
}

TEST_F(RunStateTest, CompletionWritesEachGroupsDepsFileOnce) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  auto d = state_.RunDownloader(
      {}, Static(),
      {Unreachable("a", "mygroup", "1.0.0"), Unreachable("b", "mygroup", "2.1.0"), Unreachable("c", "other", "3.0.0")},
      1);
  ASSERT_TRUE(d);
  // The group directories are created after the downloader starts and before completion, because
  // the deps files are only written at completion.
  fs::create_directories(Static() + "/mygroup");
  fs::create_directories(Static() + "/other");
  ASSERT_TRUE(state_.CompleteDownloader(*d));
  const std::string deps = Static() + "/mygroup/deps.yaml";
  // Each group's file lists its packages a then b, one line each.
  EXPECT_EQ(kit::fsx::ReadFile(deps).value_or(""), "- {name: a, version: 1.0.0}\n- {name: b, version: 2.1.0}\n");
  EXPECT_EQ(kit::fsx::ReadFile(Static() + "/other/deps.yaml").value_or(""), "- {name: c, version: 3.0.0}\n");
  struct stat first {};
  ASSERT_EQ(::stat(deps.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0644u);

  fs::remove(deps);
  ASSERT_TRUE(state_.CompleteDownloader(*d));  // already completed: nothing written
  EXPECT_FALSE(fs::exists(deps));
  EXPECT_FALSE(state_.Info().downloaderRunning);
}

// No directory exists for group nogroupdir, so writing its deps file fails. The completion then
// returns the error and the downloader stays running, so it can be completed again.
TEST_F(RunStateTest, ADepsWriteFailureKeepsTheDownloaderRunning) {
  ASSERT_TRUE(state_.RunCreator("install", nullptr, nullptr, Static()));
  auto d = state_.RunDownloader({}, Static(), {Unreachable("a", "nogroupdir")}, 1);
  ASSERT_TRUE(d);
  ASSERT_FALSE(state_.CompleteDownloader(*d));
  EXPECT_TRUE(state_.Info().downloaderRunning);
}

// Once successfully per run: one claim at a time, again after a failure,
// never after a success; a report of an earlier run changes nothing.
TEST_F(RunStateTest, TheCustomerReportIsClaimedUntilItIsMade) {
  auto first = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(first);
  // A claim with an id that is not the current run is refused.
  EXPECT_FALSE(state_.ClaimCustomerReport("s-other"));
  EXPECT_TRUE(state_.ClaimCustomerReport(*first));
  EXPECT_FALSE(state_.ClaimCustomerReport(*first)) << "one report in flight";
  state_.FinishCustomerReport(*first, false);
  EXPECT_TRUE(state_.ClaimCustomerReport(*first)) << "a failed report is tried again";
  state_.FinishCustomerReport(*first, true);
  EXPECT_FALSE(state_.ClaimCustomerReport(*first));

  auto second = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(state_.ClaimCustomerReport(*second));
  // Finishing the earlier run's report changes nothing. The current run's failed finish reopens
  // its claim.
  state_.FinishCustomerReport(*first, true);
  state_.FinishCustomerReport(*second, false);
  EXPECT_TRUE(state_.ClaimCustomerReport(*second));
}

TEST_F(RunStateTest, ConcurrentClaimsOfTheCustomerReportLetOneThrough) {
  auto id = state_.RunCreator("install", nullptr, nullptr, Static());
  ASSERT_TRUE(id);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> granted = 0;
    {
      // The jthreads join when the inner block ends, so granted is final when checked. The false
      // finish reopens the claim for the next round.
      std::vector<std::jthread> polls;
      for (int i = 0; i < 4; ++i) {
        polls.emplace_back([&] { granted += state_.ClaimCustomerReport(*id) ? 1 : 0; });
      }
    }
    EXPECT_EQ(granted.load(), 1);
    state_.FinishCustomerReport(*id, false);
  }
}

}  // namespace
}  // namespace internal::creator
