/*
 * Tests the shared deploy run in base. TestRun supplies a fixed package list and records the
 * components each cut-over callback drains, while the fake worker and fake gather record copies,
 * deployments and collections. RunAll follows the preparation order the run needs: reset progress,
 * build and install the dispatcher from the list, create the package entries, then Deliver over
 * the groups python, deploy_init, runtime and logic. The tests cover copy, deploy and callback
 * order, how stops and failures end a run and the text they leave, the per-host copy limit,
 * dependency scheduling inside one group, and progress access before any run.
 */
#include "internal/deliver/deploy/base.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "kit/fsx/fsx.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/fake_worker.h"

namespace internal::deliver::deploy {
namespace {

using tests::testing::FakeGather;
using tests::testing::FakeWorker;

const std::string kHost1 = "10.0.0.1";
const std::string kHost2 = "10.0.0.2";

// Builds a package on the given hosts with its install path under /usr/local/vantrel/<name>; each
// name in `localDeps` becomes a dependency on that package, which the group scheduling tests rely
// on.
worker::PackagePtr Pkg(const std::string& name, const std::string& group, std::vector<std::string> ips,
                       std::vector<std::string> localDeps = {}) {
  auto p = std::make_shared<worker::Package>();
  p->Name = name;
  p->Group = group;
  p->IpList = std::move(ips);
  p->InstallPath = "/usr/local/vantrel/" + name;
  p->Version = "1.0.0";
  for (auto& d : localDeps) p->Dependencies.push_back(worker::NewDependency(d, true, "", {}));
  return p;
}

// A run kind whose preparation is the list it is given.
class TestRun : public base {
 public:
  using base::base;
  // The list GetDeployPackages returns; each test sets it before RunAll.
  worker::Packages pkgs;
  std::vector<std::pair<std::string, std::vector<std::string>>> callbacks;  // group, components handed in
  // When set, every callback still records what it drained, then returns this error.
  std::optional<kit::gerr::Error> callbackError;

  kit::gerr::Result<ExecResults> DeliverCallback(const std::string& group,
                                                 std::shared_ptr<IDispatcher> dispatcher) override {
    // Drains the group: the loop ends on an error result, and the break on an empty pointer, which
    // is the dispatcher's answer for nothing ready.
    std::vector<std::string> names;
    while (auto next = dispatcher->NextComponent(group)) {
      if (!*next) break;
      names.push_back((*next)->ComponentName);
    }
    callbacks.emplace_back(group, names);
    if (callbackError) return std::unexpected(*callbackError);
    return ExecResults{};
  }
  // The order Deliver walks the groups in; the deploy-order checks below depend on it.
  std::vector<std::string> DeployGroupsOrders() override { return {"python", "deploy_init", "runtime", "logic"}; }
  kit::gerr::Result<void> GenerateClusterLayout(const worker::Packages&) override { return {}; }
  // Installs a dispatcher built from the same list before returning it, so Deliver can hand out
  // components; a dispatcher error ends the preparation here.
  kit::gerr::Result<worker::Packages> GetDeployPackages() override {
    auto d = NewRunDispatcher(pkgs, logger_);
    if (!d) return std::unexpected(d.error());
    setDispatcher(*d);
    return pkgs;
  }
  kit::gerr::Result<void> InitEnv(const kit::ctx::Context&) override { return {}; }

  // The preparation steps of the deploy control, then the run itself.
  DeliverProgress RunAll(const kit::ctx::Context& ctx = kit::ctx::Background()) {
    InitProgress();
    auto list = GetDeployPackages();
    EXPECT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(InitPackagesProgress(*list));
    // The callback only forwards to DeliverCallback, so every call is recorded.
    Deliver(ctx, *list, DeployGroupsOrders(),
            [this](const std::string& g, std::shared_ptr<IDispatcher> d) { return DeliverCallback(g, std::move(d)); });
    return *GetProgress();
  }
};

struct Fixture {
  // Defaults to two workers over both hosts.
  explicit Fixture(int parallelism = 2, std::vector<std::string> hosts = {kHost1, kHost2})
      : worker(std::make_shared<FakeWorker>(std::move(hosts))), gather(std::make_shared<FakeGather>()) {
    BaseDeps deps;
    deps.worker = worker;
    deps.gatherControl = gather;
    deps.parallelism = parallelism;
    // Every pause the run asks for lasts 1 ms whatever length it requests, so waits between
    // retries do not slow the tests.
    deps.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    run = std::make_shared<TestRun>(std::move(deps));
  }
  std::shared_ptr<FakeWorker> worker;
  std::shared_ptr<FakeGather> gather;
  std::shared_ptr<TestRun> run;
};

// Five components over two hosts plus the init bundle. api depends on redis and web on api, which
// fixes the order inside logic; redis and mysql have no dependencies and may deploy in either
// order.
worker::Packages SmallInstall() {
  return {Pkg("python_linux", "runtime", {kHost1, kHost2}),
          Pkg("redis", "runtime", {kHost1}),
          Pkg("mysql", "runtime", {kHost2}),
          Pkg("api", "logic", {kHost1, kHost2}, {"redis"}),
          Pkg("web", "logic", {kHost2}, {"api"}),
          DeployInitPackage()};
}

TEST(DeliverTest, CopiesThenDeploysGroupByGroupAndFinishes) {
  Fixture f;
  f.run->pkgs = SmallInstall();
  DeliverProgress p = f.run->RunAll();
  EXPECT_EQ(p.Action, "finish");
  EXPECT_EQ(p.Status, kStatusDone);
  EXPECT_EQ(p.ToMsg(), "部署完成\n");
  EXPECT_EQ(f.gather->calls, 1);

  // Copies are recorded as "<host> <package>" and run concurrently, so they are sorted first.
  // There are seven, one per package per host, and the init bundle is not among them.
  auto copies = f.worker->CallsOf("copy ");
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"10.0.0.1 api", "10.0.0.1 python_linux", "10.0.0.1 redis", "10.0.0.2 api",
                                              "10.0.0.2 mysql", "10.0.0.2 python_linux", "10.0.0.2 web"}));
  std::vector<std::string> deployed;
  // Keeps the component name, the first word after the "deploy " prefix.
  for (const auto& c : f.worker->CallsOf("deploy ")) deployed.push_back(c.substr(0, c.find(' ')));
  // Six deployments, one per component and not per host: python once although python_linux is on
  // both hosts, then deploy_init, redis, mysql, api and web.
  ASSERT_EQ(deployed.size(), 6u);
  EXPECT_EQ(deployed[0], "python");
  EXPECT_EQ(deployed[1], "deploy_init");
  // redis and mysql share runtime without dependencies, so only their set is fixed, not their
  // order.
  EXPECT_EQ(std::set<std::string>(deployed.begin() + 2, deployed.begin() + 4),
            (std::set<std::string>{"redis", "mysql"}));
  EXPECT_EQ(deployed[4], "api");
  EXPECT_EQ(deployed[5], "web");
  const auto calls = f.worker->Calls();
  // The bundle deploys from its own path with its name as the last argument, while python_linux
  // deploys as component python from its tarball under runtime/python_linux.
  EXPECT_NE(std::ranges::find(calls, "deploy deploy_init /usr/local/vantrel/deploy_init deploy_init"), calls.end());
  EXPECT_NE(std::ranges::find(calls,
                              "deploy python /usr/local/vantrel/python_linux runtime/python_linux/python_linux.tar.gz"),
            calls.end());

  // Maps each group to the components its callback drained.
  std::map<std::string, std::vector<std::string>> handed(f.run->callbacks.begin(), f.run->callbacks.end());
  EXPECT_EQ(handed["python"], (std::vector<std::string>{"python"}));
  EXPECT_EQ(handed["logic"], (std::vector<std::string>{"api", "web"}));
}

// The stop is requested before the run starts. The copies still take place, but the check before
// the first group ends the run with action deploy: no deployment, no callback and no gather.
TEST(DeliverTest, StopRequestEndsTheRunBeforeTheNextGroup) {
  Fixture f;
  f.run->pkgs = SmallInstall();
  std::stop_source stop;
  stop.request_stop();
  DeliverProgress p = f.run->RunAll(kit::ctx::Background().WithStop(stop.get_token()));
  EXPECT_EQ(p.Status, kStatusFailed);
  EXPECT_EQ(p.Action, "deploy");
  EXPECT_EQ(f.worker->CallsOf("copy ").size(), 7u);  // the copies were already under way
  EXPECT_TRUE(f.worker->CallsOf("deploy ").empty());
  EXPECT_TRUE(f.run->callbacks.empty());
  EXPECT_EQ(f.gather->calls, 0);
  EXPECT_EQ(p.Reason, "部署失败，错误详情：deployment stopped before group python");
}

TEST(DeliverTest, FailedCopyFailsTheRunBeforeAnyDeployment) {
  Fixture f;
  f.run->pkgs = SmallInstall();
  // failCopy lists host/package pairs whose copy fails; the fake worker's error becomes the
  // entry's text after "deliver failed:".
  f.worker->failCopy = {kHost1 + "/redis"};
  DeliverProgress p = f.run->RunAll();
  EXPECT_EQ(p.Status, kStatusFailed);
  EXPECT_EQ(p.Action, "deliver");
  const PackageProgress& failed = p.HostsProgress.at(kHost1).PackageProgresses.at("redis");
  EXPECT_EQ(failed.Status, kStatusFailed);
  EXPECT_EQ(failed.Action, "deliver");
  EXPECT_EQ(failed.Msg, "deliver failed:disk full on 10.0.0.1");
  // Host 2's copies all succeeded and keep their success message; no deployment starts after a
  // failed copy stage.
  for (const auto& [name, entry] : p.HostsProgress.at(kHost2).PackageProgresses) {
    EXPECT_EQ(entry.Status, kStatusDone) << name;
    EXPECT_EQ(entry.Msg, "deliver success...") << name;
  }
  EXPECT_TRUE(f.worker->CallsOf("deploy ").empty());
  EXPECT_EQ(f.gather->calls, 0);
}

TEST(DeliverTest, FailingHostFailsItsPackageEntryWithTheHostOutput) {
  Fixture f;
  f.run->pkgs = SmallInstall();
  // failDeploy maps host/component to the output that host gives when its deployment fails.
  f.worker->failDeploy = {{kHost2 + "/python", "python: install failed\nline two"}};
  DeliverProgress p = f.run->RunAll();
  EXPECT_EQ(p.Status, kStatusFailed);
  EXPECT_EQ(p.Action, "deploy");
  const PackageProgress& failed = p.HostsProgress.at(kHost2).PackageProgresses.at("python_linux");
  EXPECT_EQ(failed.Status, kStatusFailed);
  EXPECT_EQ(failed.Msg, "python: install failed\nline two");
  EXPECT_EQ(failed.Action, "deploy");
  // The host that did not fail keeps its entry pending, because the component is not marked done
  // when any of its hosts fails.
  EXPECT_EQ(p.HostsProgress.at(kHost1).PackageProgresses.at("python_linux").Status, kStatusPending);
  EXPECT_EQ(f.worker->CallsOf("deploy ").size(), 1u);  // no later group
  EXPECT_TRUE(f.run->callbacks.empty());
  EXPECT_EQ(f.gather->calls, 0);
  EXPECT_EQ(p.Reason, "");  // the host's entry says why
}

// A host that fails without a word: its entry gives the exit status, never
// the message of the copy that succeeded before.
TEST(DeliverTest, FailingHostWithoutOutputFailsItsEntryWithTheExitStatus) {
  Fixture f;
  f.run->pkgs = SmallInstall();
  // Both runtime components fail on host 2 without output, and mysql's entry must carry the exit
  // status text in place of its earlier copy message.
  f.worker->failDeploy = {{kHost2 + "/redis", ""}, {kHost2 + "/mysql", ""}};
  DeliverProgress p = f.run->RunAll();
  ASSERT_EQ(p.Status, kStatusFailed);
  const PackageProgress& failed = p.HostsProgress.at(kHost2).PackageProgresses.at("mysql");
  EXPECT_EQ(failed.Status, kStatusFailed);
  EXPECT_EQ(failed.Msg, "exit status 1 without output");
  const std::string msg = p.ToMsg();
  EXPECT_NE(msg.find("mysql部署失败，错误详情：exit status 1 without output"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("success"), std::string::npos) << msg;
}

// A failed run says why also where no host's package entry does: a group
// that can never finish, the init bundle (which has no entries) failing on a
// host, a failed cut-over.
TEST(DeliverTest, FailedRunsWithoutAFailedEntrySayWhyInTheirText) {
  struct Case {
    const char* what;
    worker::Packages pkgs;
    std::map<std::string, std::string> failDeploy;
    std::optional<kit::gerr::Error> callbackError;
    std::string wantReason;
  };
  const Case cases[] = {
      {"a component waiting for a later group",
       {Pkg("early", "logic", {kHost1}, {"late"}), Pkg("late", "vantrel_init", {kHost1}), DeployInitPackage()},
       {},
       std::nullopt,
       "部署失败，错误详情：logic分组中，early被1个后续分组组件依赖"},
      {"the init bundle failing silently on a host",
       SmallInstall(),
       {{kHost1 + "/deploy_init", ""}},
       std::nullopt,
       "部署失败，错误详情：deploy_init 10.0.0.1: exit status 1 without output"},
      {"a failed cut-over",
       SmallInstall(),
       {},
       kit::gerr::Error("cut-over failed"),
       "部署失败，错误详情：cut-over failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.run->pkgs = c.pkgs;
    f.worker->failDeploy = c.failDeploy;
    f.run->callbackError = c.callbackError;
    DeliverProgress p = f.run->RunAll();
    EXPECT_EQ(p.Status, kStatusFailed);
    EXPECT_EQ(p.Reason, c.wantReason);
    const std::string msg = p.ToMsg();
    // The run text must open with its fixed first line, followed at once by the reason line.
    EXPECT_TRUE(msg.starts_with("正在部署\n" + c.wantReason + "\n")) << msg;
    EXPECT_EQ(f.gather->calls, 0);
  }
}

// A callback error fails the run after the first group's callback, so no later callback runs. A
// gather error still leaves the run done with action finish.
TEST(DeliverTest, FailingCallbackFailsTheRunAndFailedGatherDoesNot) {
  {
    Fixture f;
    f.run->pkgs = SmallInstall();
    f.run->callbackError = kit::gerr::Error("cut-over failed");
    DeliverProgress p = f.run->RunAll();
    EXPECT_EQ(p.Status, kStatusFailed);
    EXPECT_EQ(f.run->callbacks.size(), 1u);
  }
  {
    Fixture f;
    f.run->pkgs = SmallInstall();
    f.gather->error = kit::gerr::Error("collect failed");
    DeliverProgress p = f.run->RunAll();
    EXPECT_EQ(p.Status, kStatusDone);
    EXPECT_EQ(p.Action, "finish");
  }
}

TEST(DeliverTest, AtMostFiveCopiesPerHostStartedInListOrder) {
  // One worker and one host, so the only limit on parallel copies is the per-host one.
  Fixture f(1, {kHost1});
  // The fake worker holds copies until five run at once, so MaxCopies reaching exactly five shows
  // the limit is neither lower nor higher; with twelve packages, seven copies must wait for a free
  // slot.
  f.worker->holdCopiesUntil = 5;
  worker::Packages pkgs;
  for (int i = 0; i < 12; ++i) pkgs.push_back(Pkg(fmt::format("p{:02}", i), "runtime", {kHost1}));
  pkgs.push_back(DeployInitPackage());
  f.run->pkgs = pkgs;
  DeliverProgress p = f.run->RunAll();
  EXPECT_EQ(p.Status, kStatusDone);
  EXPECT_EQ(f.worker->MaxCopies(kHost1), 5);
  auto copies = f.worker->CallsOf("copy 10.0.0.1 ");
  ASSERT_EQ(copies.size(), 12u);
  // The first five start together (the worker holds them until five run);
  // a sixth could only start once one of them had finished.
  EXPECT_EQ(std::set<std::string>(copies.begin(), copies.begin() + 5),
            (std::set<std::string>{"p00", "p01", "p02", "p03", "p04"}));
  std::set<std::string> all(copies.begin(), copies.end());
  EXPECT_EQ(all.size(), 12u);
  EXPECT_TRUE(all.contains("p11"));
}

TEST(DeployGroupTest, SchedulingFollowsDependenciesAndParallelism) {
  struct Case {
    std::string name;
    int parallelism;
    std::vector<std::vector<std::string>> deps;  // of a, b, c
    bool wantSerial;
  };
  // Parallelism 0 is clamped to one worker, so even independent components deploy one at a time.
  const Case cases[] = {
      {"chain is serial", 3, {{}, {"a"}, {"b"}}, true},
      {"independent overlap", 3, {{}, {}, {}}, false},
      {"parallelism below one is clamped", 0, {{}, {}, {}}, true},
  };
  for (const Case& c : cases) {
    Fixture f(c.parallelism, {kHost1});
    // Each deployment lasts 50 ms, long enough for MaxDeploys to see any overlap.
    f.worker->deployTime = std::chrono::milliseconds(50);
    worker::Packages pkgs = {Pkg("a", "logic", {kHost1}, c.deps[0]), Pkg("b", "logic", {kHost1}, c.deps[1]),
                             Pkg("c", "logic", {kHost1}, c.deps[2]), DeployInitPackage()};
    // deploy_init is marked done directly, so the logic group runs as if the earlier groups had
    // already finished.
    auto dispatcher = NewRunDispatcher(pkgs, slog::NewNop());
    ASSERT_TRUE(dispatcher);
    (*dispatcher)->SetDone("deploy_init");
    f.run->InitProgress();
    GroupOutcome out = f.run->deployGroup("logic", *dispatcher, f.run->DeployOneAction());
    EXPECT_FALSE(out.err) << c.name;
    EXPECT_EQ(out.handedOut.size(), 3u) << c.name;
    EXPECT_EQ(out.results.size(), 3u) << c.name;
    // Results are keyed "<host>-<component>".
    EXPECT_TRUE(out.results.contains("10.0.0.1-b")) << c.name;
    if (c.wantSerial) {
      EXPECT_EQ(f.worker->MaxDeploys(), 1) << c.name;
    } else {
      EXPECT_GT(f.worker->MaxDeploys(), 1) << c.name;
    }
    if (c.name == "chain is serial") {
      EXPECT_EQ(f.worker->CallsOf("deploy ").front().substr(0, 1), "a");
      EXPECT_EQ(f.worker->CallsOf("deploy ").back().substr(0, 1), "c");
    }
  }
}

TEST(DeployGroupTest, GroupWaitsForItsLastComponentAndEmptyGroupHandsOutNothing) {
  Fixture f(3, {kHost1});
  f.worker->deployTime = std::chrono::milliseconds(100);
  worker::Packages pkgs = {Pkg("solo", "logic", {kHost1}), DeployInitPackage()};
  auto dispatcher = NewRunDispatcher(pkgs, slog::NewNop());
  ASSERT_TRUE(dispatcher);
  (*dispatcher)->SetDone("deploy_init");
  f.run->InitProgress();
  GroupOutcome out = f.run->deployGroup("logic", *dispatcher, f.run->DeployOneAction());
  // The worker records a deployment only when it has ended: the group waited.
  EXPECT_EQ(f.worker->CallsOf("deploy ").size(), 1u);
  EXPECT_EQ(out.handedOut.size(), 1u);

  // No component of this list is in runtime, so the group returns at once with nothing handed out
  // and no error.
  GroupOutcome empty = f.run->deployGroup("runtime", *dispatcher, f.run->DeployOneAction());
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.handedOut.empty());
}

// Passes every call to the real dispatcher and tells when it answered "nothing
// ready".
class WatchedDispatcher : public IDispatcher {
 public:
  explicit WatchedDispatcher(std::shared_ptr<IDispatcher> real) : real_(std::move(real)) {}
  bool IsFinish(std::string_view group) override { return real_->IsFinish(group); }
  kit::gerr::Result<ComponentPtr> NextComponent(std::string_view group) override {
    auto next = real_->NextComponent(group);
    // A successful empty answer means no component is ready yet; idle_ stays set, so a waiter that
    // arrives after the notification still returns at once.
    if (next && !*next) {
      std::lock_guard lock(mu_);
      idle_ = true;
      cv_.notify_all();
    }
    return next;
  }
  void SetDone(std::string_view name) override { real_->SetDone(name); }
  // Waits (at most `bound`) until some worker has been told nothing is ready.
  bool WaitIdle(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    // Answers false if no worker was told "nothing ready" within `bound`.
    return cv_.wait_for(lock, bound, [&] { return idle_; });
  }

 private:
  std::shared_ptr<IDispatcher> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool idle_ = false;
};

TEST(DeployGroupTest, AWorkerWaitingForAReadyComponentIsWokenWhenOneEnds) {
  // Two workers, "second" waits for "first". The worker that does not take
  // "first" finds nothing ready and waits; "first" ends only after that. The
  // waiting worker must be woken by the end of "first" (and of "second"), not
  // by a timer: a pause of the run (here one that lasts until the test ends,
  // at most 5 s) must not hold the group.
  std::mutex sleepMu;
  std::condition_variable sleepCv;
  bool released = false;
  bool sleptInGroup = false;
  BaseDeps deps;
  deps.worker = std::make_shared<FakeWorker>(std::vector<std::string>{kHost1});
  deps.gatherControl = std::make_shared<FakeGather>();
  deps.parallelism = 2;
  // Every pause blocks until the test releases it or 5 s pass, and records that it happened, so a
  // worker that pauses and polls, where it should wait for a component to end, fails the check
  // below.
  deps.sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(sleepMu);
    sleptInGroup = true;
    sleepCv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
  };
  TestRun run(std::move(deps));
  run.InitProgress();
  worker::Packages pkgs = {Pkg("first", "logic", {kHost1}), Pkg("second", "logic", {kHost1}, {"first"}),
                           DeployInitPackage()};
  auto real = NewRunDispatcher(pkgs, slog::NewNop());
  ASSERT_TRUE(real);
  (*real)->SetDone("deploy_init");
  auto dispatcher = std::make_shared<WatchedDispatcher>(*real);
  std::vector<std::string> deployed;
  std::mutex deployedMu;
  // first cannot end before the other worker has been told nothing is ready, which forces the wait
  // this test is about.
  ActionFn action = [&](const std::string& name, const std::string&, const std::string&) {
    if (name == "first") {
      EXPECT_TRUE(dispatcher->WaitIdle(std::chrono::seconds(5)));
    }
    std::lock_guard lock(deployedMu);
    deployed.push_back(name);
    // One successful result for the host, and no run error.
    return worker::RunResult{{{kHost1, worker::ExecResult{kHost1, "ok", std::nullopt}}}, std::nullopt};
  };
  const auto start = std::chrono::steady_clock::now();
  GroupOutcome out = run.deployGroup("logic", dispatcher, action);
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(sleepMu);
    // Released only after the timing, so any pause inside the group would have shown up in `took`.
    released = true;
  }
  sleepCv.notify_all();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(deployed, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(sleptInGroup) << "a worker paused instead of waiting for a component to end";
  EXPECT_LT(took, std::chrono::seconds(4));
}

// late is in vantrel_init, a group this test never deploys, so early's dependency can never be
// met. The group fails before anything is handed out or run.
TEST(DeployGroupTest, DependencyOnALaterGroupAbortsTheGroup) {
  Fixture f(2, {kHost1});
  worker::Packages pkgs = {Pkg("early", "logic", {kHost1}, {"late"}), Pkg("late", "vantrel_init", {kHost1}),
                           DeployInitPackage()};
  auto dispatcher = NewRunDispatcher(pkgs, slog::NewNop());
  ASSERT_TRUE(dispatcher);
  (*dispatcher)->SetDone("deploy_init");
  f.run->InitProgress();
  GroupOutcome out = f.run->deployGroup("logic", *dispatcher, f.run->DeployOneAction());
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.results.empty());
  EXPECT_TRUE(out.handedOut.empty());
}

TEST(ProgressAccessTest, BeforeTheFirstRunProgressIsEmptyAndReportsAreRefused) {
  Fixture f;
  auto p = f.run->GetProgress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, kStatusPending);
  EXPECT_TRUE(p->HostsProgress.empty());
  // Before InitPackagesProgress there are no entries at all, so a report for any host is refused.
  EXPECT_FALSE(f.run->SetProgress({}, kHost1, "redis", kStatusDone, "ok"));

  f.run->InitProgress();
  ASSERT_TRUE(f.run->InitPackagesProgress({Pkg("redis", "runtime", {kHost1})}));
  // The report sets status and message on the entry made by InitPackagesProgress.
  ASSERT_TRUE(f.run->SetProgress({}, kHost1, "redis", kStatusDone, "started"));
  auto entry = f.run->GetProgress()->HostsProgress.at(kHost1).PackageProgresses.at("redis");
  EXPECT_EQ(entry.Status, kStatusDone);
  EXPECT_EQ(entry.Msg, "started");
  EXPECT_EQ(entry.Action, "deliver");  // a report carries no action
  // A host with no entries is refused even after progress has been set up.
  EXPECT_FALSE(f.run->SetProgress({}, "10.9.9.9", "redis", kStatusDone, "ok"));
}

}  // namespace
}  // namespace internal::deliver::deploy
