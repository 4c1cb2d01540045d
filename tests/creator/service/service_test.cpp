// The creator service over real files, the real stage machine and run state,
// with a recording worker and run objects that deploy nothing.

#include "creator/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "internal/creator/run_state.h"
#include "kit/fsx/fsx.h"
#include "kit/gerr/builder.h"
#include "slog/context/context.h"
#include "tests/creator/service/service_testing.h"
#include "tests/internal/creator/creator_testing.h"
#include "tests/testing/fake_worker.h"
#include "tests/testing/tar_testing.h"
#include "tests/testing/wait.h"
#include "tools/common/loopback.h"

namespace creator {
namespace {

namespace fs = std::filesystem;
namespace deploy = internal::deliver::deploy;

// Builds a shared package carrying only a name and an optional version, which is enough for the
// gather inventories and upgrade comparisons below; the version stays empty when none is given.
deploy::worker::PackagePtr NamedPackage(std::string name, std::string version = "") {
  auto pkg = std::make_shared<deploy::worker::Package>();
  pkg->Name = std::move(name);
  pkg->Version = std::move(version);
  return pkg;
}

using tests::testing::FakeRun;

// A loopback port on which nothing listens.
std::string ClosedAddr() { return "127.0.0.1:" + std::to_string(tools::common::UnusedLoopbackPort().value_or(0)); }

// Converts the error to its API form and reads the status the service would reply with; the tests
// compare it with 400 for refused arguments or preconditions and 500 for everything else.
int StatusOf(const kit::gerr::Error& err) { return kit::gerr::ToApiError(err)->Status(); }

// Switches the submission to key-file authentication but leaves any password already set in place,
// which is why the saved host list below still carries "s3cret" beside the key file.
void WithKeyfile(message::InstallInfo& info, const std::string& keyfile) {
  info.set_sshauth(message::InstallInfo::keyfile);
  info.set_sshkeyfile(keyfile);
}

// Fixture that lays out a real directory tree under dir_, wires deps_ to the parts' recording
// worker, gather, logger and storage, and builds svc_ from deps_; a test that changes deps_
// afterwards must rebuild svc_ with Service(deps_) for the change to be seen.
class ServiceTest : public testing::ServiceParts {
 protected:
  ServiceTest() : ServiceParts("10.0.0.1") {}

  // Each directory the service reads or writes is created up front, so a failure in a test comes
  // from the case itself and not from a missing folder.
  void SetUp() override {
    for (const char* d : {"conf", "static/deploy_init/conf", "data", "state", "download"}) {
      fs::create_directories(dir_.path + "/" + d);
    }
    // A template holding an {{org}} placeholder, placed under static/deploy_init where the init
    // configuration is read from.
    Write("static/deploy_init/vant_env.sample.ini", "org={{org}}\n");
    // The cluster layout puts three components on host1, the id the saved host list gives to its
    // single host.
    Write("conf/cluster-1.yaml", "host1: [mongodb, mysql, logic-core]\n");
    // An empty component list is enough for readiness; a later test deletes this file to make
    // readiness fail with "config files not found".
    Write("conf/new_components.yaml", "components: []\n");
    deps_.pathConfig.ConfDir = dir_.path + "/conf";
    deps_.pathConfig.StaticDir = dir_.path + "/static";
    deps_.pathConfig.DataDir = dir_.path + "/data";
    // Organisation numbers are drawn from this range; the installation test expects a drawn value
    // of at least 100 and below 200.
    deps_.pathConfig.OrgRange = {100, 200};
    deps_.pathConfig.EditionResourceLimit.Plenar = internal::deliver::deploy::worker::ResourceLimit{1, 2};
    deps_.downloadConfig.download_dir = dir_.path + "/download";
    deps_.worker = worker_;
    deps_.gather = gather_;
    deps_.logger = logger_;
    // Points the online check at a loopback port with no listener, so a request for online mode is
    // always refused in these tests.
    deps_.config.check_addr = ClosedAddr();
    deps_.config.check_online_timeout = 2;
    deps_.config.parallelism = 1;
    deps_.storage = storage_;
    deps_.status = status_;
    deps_.pkgSelector = selector_;
    // Built only after every dependency is filled in; NewRun, Submit and the tests all go through
    // this instance.
    svc_ = Service(deps_);
    ASSERT_TRUE(storage_->SetOrg(150));  // the deploy control's readiness needs one
  }

  // Parent directories are created first so nested paths such as state/installDone.json can be
  // written; an ASSERT here ends only this helper, not the calling test.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_.path + "/" + rel).parent_path());
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir_.path + "/" + rel, text, 0644));
  }
  // An offline run of `action` (creates static/logic for an installation).
  std::string NewRun(const std::string& action) {
    fs::create_directories(dir_.path + "/static/logic");
    message::CreateCreatorRequest req;
    // Any action other than "install" becomes an upgrade, so a mistyped action silently yields an
    // upgrade run.
    req.mutable_creator()->set_action(action == "install" ? message::Creator::install : message::Creator::upgrade);
    auto made = svc_->CreateCreator(ctx_, req);
    // EXPECT instead of ASSERT because the helper returns a value; on failure it hands back an
    // empty id and the test carries on.
    EXPECT_TRUE(made) << made.error().Text();
    return made ? made->creatorid() : "";
  }
  // ADD_FAILURE records a non-fatal failure, which a bool-returning helper can do where ASSERT
  // cannot; callers wrap the result in ASSERT_TRUE to stop on failure.
  bool Submit(const message::SubmitInstallInfoRequest& req) {
    auto r = svc_->SubmitInstallInfo(ctx_, req);
    if (!r) ADD_FAILURE() << r.error().Text();
    return r.has_value();
  }
  // One host with node type 1 and password authentication by its defaults; node type must match
  // the host count, as the first validation case shows by setting it to 3.
  message::SubmitInstallInfoRequest OneHost(const std::string& ip = "10.0.0.1") {
    message::SubmitInstallInfoRequest req;
    auto* info = req.mutable_installinfo();
    info->set_nodetype(1);
    info->add_hosts(ip);
    info->set_sshport(22);
    info->set_sshusername("root");
    info->set_sshpassword("s3cret");
    return req;
  }

  // Shared with deps_.status, so tests can move the stage directly (EnterEnvCheck) and read it
  // back with GetStatus.
  std::shared_ptr<internal::status::GlobalStatus> status_ = std::make_shared<internal::status::GlobalStatus>();
  // Returns whatever releases a test places in its releases list; the upgrade test fills it.
  std::shared_ptr<testing::CannedSelector> selector_ = std::make_shared<testing::CannedSelector>();
  CreatorServiceDeps deps_;
  std::unique_ptr<creatorService> svc_;
};

// Every run-scoped operation compares the id with the current run: with no run an empty id gets
// "creator is not running" and any other id "other creator is running"; while a run is on, every
// other id, even empty, gets the latter.
TEST_F(ServiceTest, OperationsThatNameARunCheckItFirst) {
  using Op = std::function<kit::gerr::Error(const std::string&)>;
  // A success becomes the sentinel error "no error", so an operation that wrongly succeeds fails
  // the text comparison with a readable message.
  auto errOf = [](auto result) { return result ? kit::gerr::Error("no error") : result.error(); };
  const std::vector<std::pair<std::string, Op>> ops = {
      {"CheckEnv",
       [&](const std::string& id) {
         message::CheckEnvRequest r;
         r.set_creatorid(id);
         return errOf(svc_->CheckEnv(ctx_, r));
       }},
      {"GetUpgradePkgList",
       [&](const std::string& id) {
         message::GetUpgradePkgListRequest r;
         r.set_creatorid(id);
         return errOf(svc_->GetUpgradePkgList(ctx_, r));
       }},
      {"CreateDownloader",
       [&](const std::string& id) {
         message::CreateDownloaderRequest r;
         r.set_creatorid(id);
         return errOf(svc_->CreateDownloader(ctx_, r));
       }},
      {"GetDownloadProgress",
       [&](const std::string& id) {
         message::GetDownloadProgressRequest r;
         r.set_creatorid(id);
         return errOf(svc_->GetDownloadProgress(ctx_, r));
       }},
      {"RetryDownloadComponent",
       [&](const std::string& id) {
         message::RetryDownloadComponentRequest r;
         r.set_creatorid(id);
         return errOf(svc_->RetryDownloadComponent(ctx_, r));
       }},
      {"CreateRunner",
       [&](const std::string& id) {
         message::CreateRunnerRequest r;
         r.set_creatorid(id);
         return errOf(svc_->CreateRunner(ctx_, r));
       }},
      {"GetRunnerProgress",
       [&](const std::string& id) {
         message::GetRunnerProgressRequest r;
         r.set_creatorid(id);
         return errOf(svc_->GetRunnerProgress(ctx_, r));
       }},
      {"RetryRunner",
       [&](const std::string& id) {
         message::RetryRunnerRequest r;
         r.set_creatorid(id);
         return errOf(svc_->RetryRunner(ctx_, r));
       }},
      {"TerminationCreator",
       [&](const std::string& id) {
         message::TerminationCreatorRequest r;
         r.set_creatorid(id);
         return errOf(svc_->TerminationCreator(ctx_, r));
       }},
  };
  ASSERT_TRUE(status_->EnterEnvCheck());  // TerminationCreator checks only outside stage none
  // Checks one expected refusal against all nine operations, and each refusal must carry status
  // 500, data code 500 and its own log line.
  auto expect = [&](const std::string& id, const std::string& text, const std::string& when) {
    for (const auto& [name, op] : ops) {
      // Cleared per operation because all of them log the same line; without it a line from an
      // earlier operation would satisfy HasLine.
      logger_->Clear();
      kit::gerr::Error err = op(id);
      EXPECT_EQ(err.Text(), text) << name << " " << when;
      EXPECT_EQ(StatusOf(err), 500) << name << " " << when;
      EXPECT_EQ(kit::gerr::ToApiError(err)->Data()["code"], 500) << name << " " << when;
      EXPECT_TRUE(logger_->HasLine("trigger creator [creatorID=" + id + "] fail, " + text)) << name << " " << when;
    }
  };
  expect("", "creator is not running", "before any run");
  expect("s1", "other creator is running", "before any run");
  // The first run is kept so it can be checked once the second has replaced it.
  const std::string old = NewRun("upgrade");
  const std::string current = NewRun("upgrade");  // takes over
  expect(old, "other creator is running", "replaced run");
  expect("", "other creator is running", "empty id while a run is on");
  // Releasing the run through the run state directly; afterwards even the released id counts as
  // another run, and only the empty id reports that nothing is running.
  ASSERT_TRUE(state_->CompleteCreator(current));
  expect(current, "other creator is running", "released run");
  expect("", "creator is not running", "after the release");
}

TEST_F(ServiceTest, CreateCreatorChecksTheModeFirst) {
  // Removed so that the upgrade below can be shown not to write a new organisation file.
  fs::remove(dir_.path + "/state/org.json");
  message::CreateCreatorRequest online;
  online.mutable_creator()->set_isonline(true);
  // Online mode fails its check against the closed port: a 400 precondition error, a log line, and
  // no run is recorded.
  auto refused = svc_->CreateCreator(ctx_, online);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 400);
  EXPECT_EQ(refused.error().Text(), "[100001]ERR_FAILED_PRECONDITION: 网络连接检查失败，请检查网络或换成离线模式！");
  EXPECT_TRUE(logger_->HasPrefix("not online mode, "));
  EXPECT_EQ(state_->Info().creatorID, "");

  message::CreateCreatorRequest offline;
  // Offline with no action set fails because the offline package is not ready, again leaving no
  // run id.
  auto noPackage = svc_->CreateCreator(ctx_, offline);
  ASSERT_FALSE(noPackage);
  EXPECT_EQ(noPackage.error().Text(), "[100001]ERR_FAILED_PRECONDITION: 离线包未准备好，请到官网下载离线包安装！");
  EXPECT_TRUE(logger_->HasLine("not offline"));
  EXPECT_EQ(state_->Info().creatorID, "");

  offline.mutable_creator()->set_action(message::Creator::upgrade);
  auto upgrade = svc_->CreateCreator(ctx_, offline);
  ASSERT_TRUE(upgrade) << upgrade.error().Text();
  // Upgrade ids are "u" followed by one or more digits.
  EXPECT_TRUE(std::regex_match(upgrade->creatorid(), std::regex("u[0-9]+")));
  EXPECT_FALSE(fs::exists(dir_.path + "/state/org.json"));  // only installations draw a number

  // An action value that is neither install nor upgrade is refused with 500, and the log line
  // shows the action as empty text.
  offline.mutable_creator()->set_action(static_cast<message::Creator::Action>(5));
  auto bad = svc_->CreateCreator(ctx_, offline);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "action should be install or upgrade");
  EXPECT_EQ(StatusOf(bad.error()), 500);
  EXPECT_TRUE(logger_->HasLine("generate creatorId fail, when action is , err: action should be install or upgrade"));
}

// A stored nonzero organisation is kept, while a missing or zero one is replaced: with 160 stored
// it stays 160, with 0 stored a new nonzero value is drawn.
TEST_F(ServiceTest, AnInstallationDrawsAnOrganisationOnlyWhenNoneIsStored) {
  fs::remove(dir_.path + "/state/org.json");
  NewRun("install");
  auto org = storage_->GetOrg();
  ASSERT_TRUE(org);
  EXPECT_GE(*org, 100);
  EXPECT_LT(*org, 200);
  ASSERT_TRUE(storage_->SetOrg(160));
  NewRun("install");
  EXPECT_EQ(storage_->GetOrg().value_or(0), 160);
  ASSERT_TRUE(storage_->SetOrg(0));
  NewRun("install");
  EXPECT_NE(storage_->GetOrg().value_or(0), 0);
}

// The submission is checked (creator/validators/host_submission.h, where each
// check has its cases) before anything is saved; a refusal is logged.
TEST_F(ServiceTest, SubmitInstallInfoChecksTheSubmissionBeforeSavingIt) {
  // Each case changes one field of a valid OneHost request and gives the exact error text and
  // status expected.
  struct Case {
    std::function<void(message::InstallInfo&)> change;
    std::string want;
    int status;
  };
  // Failed rules reply with 500 and plain text, while malformed hosts or ports reply with 400 and
  // an ERR_INVALID_ARGUMENT code.
  const Case cases[] = {
      {[](auto& i) { i.set_nodetype(3); }, "the number of hosts should be equals to nodeType", 500},
      // A rule wins over a value the rules leave open.
      {[](auto& i) {
         i.set_sshpassword("");
         i.set_sshport(0);
       },
       "sshPassword should not be empty when sshAuth is password", 500},
      {[](auto& i) { i.set_hosts(0, "10.0.0.1;reboot"); },
       "[100000]ERR_INVALID_ARGUMENT: host \"10.0.0.1;reboot\" is neither an IP address nor a host name", 400},
      {[](auto& i) { i.set_sshport(65536); }, "[100000]ERR_INVALID_ARGUMENT: sshPort 65536 is outside 1-65535", 400},
  };
  // Every case starts from a fresh request and no case is preceded by a successful submission, so
  // hostConfig.json must still be absent after each refusal.
  for (const Case& c : cases) {
    auto req = OneHost();
    c.change(*req.mutable_installinfo());
    auto r = svc_->SubmitInstallInfo(ctx_, req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(StatusOf(r.error()), c.status) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(logger_->Has("validate install info fail, " + c.want)) << c.want;
    EXPECT_FALSE(fs::exists(dir_.path + "/state/hostConfig.json"));
  }
  // An IPv6 address, a host name and an IPv4 address all pass the host check.
  for (const std::string ok : {"fe80::1", "host-2.example", "192.168.1.20"}) {
    EXPECT_TRUE(svc_->SubmitInstallInfo(ctx_, OneHost(ok))) << ok;
  }
  // 65535 is accepted where 65536 was refused, so the port range is 1 to 65535 inclusive.
  auto highest = OneHost();
  highest.mutable_installinfo()->set_sshport(65535);
  EXPECT_TRUE(svc_->SubmitInstallInfo(ctx_, highest));
}

// Password authentication never uses a key file: one sent beside it is
// neither checked nor kept (the connection would otherwise try to read it).
TEST_F(ServiceTest, PasswordAuthenticationIgnoresAKeyFileItNeverUses) {
  // The key file path does not exist, yet the submission passes and the saved entry has an empty
  // key_file.
  auto req = OneHost();
  req.mutable_installinfo()->set_sshkeyfile("/nonexistent/id_rsa");
  ASSERT_TRUE(Submit(req));
  // value_or("") turns a missing file into an empty string, so the find fails instead of the read
  // throwing.
  EXPECT_NE(kit::fsx::ReadFile(dir_.path + "/state/hostConfig.json")
                .value_or("")
                .find(R"("auth":"password","password":"s3cret","key_file":"")"),
            std::string::npos);

  // A real key file, written and restricted to its owner, is then named with key-file
  // authentication, and its full path is saved.
  Write("conf/id_rsa", "key");
  ::chmod((dir_.path + "/conf/id_rsa").c_str(), 0600);
  WithKeyfile(*req.mutable_installinfo(), dir_.path + "/conf/id_rsa");
  ASSERT_TRUE(Submit(req));
  EXPECT_NE(kit::fsx::ReadFile(dir_.path + "/state/hostConfig.json")
                .value_or("")
                .find(R"("auth":"keyfile","password":"s3cret","key_file":")" + dir_.path + "/conf/id_rsa"),
            std::string::npos);
}

// The submission's creator id is ignored, and with one host the given master is replaced by that
// host's own address.
TEST_F(ServiceTest, SubmitInstallInfoSavesTheHostListPrivatelyAndReadiesTheDeployment) {
  auto req = OneHost();
  req.set_creatorid("ignored");
  req.mutable_installinfo()->set_masterhost("10.9.9.9");  // one host: it is the master
  ASSERT_TRUE(Submit(req));
  auto text = kit::fsx::ReadFile(dir_.path + "/state/hostConfig.json");
  ASSERT_TRUE(text);
  // The saved list gives the host the id "host1" and leaves slave and arbiter empty for a single
  // host.
  EXPECT_EQ(*text,
            R"({"host_config_list":[{"id":"host1","ip":"10.0.0.1","port":22,"username":"root","auth":"password",)"
            R"("password":"s3cret","key_file":""}],"master":"10.0.0.1","slave":"","arbiter":""})");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path + "/state/hostConfig.json").c_str(), &st), 0);
  // The mask keeps only the permission bits; the file must be readable and writable by its owner
  // alone because it holds the password.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A successful submission readies the deployment: the control now holds the run and the worker
  // connected once, to exactly the hosts saved.
  EXPECT_EQ(control_->Entity(), run_);
  ASSERT_EQ(worker_->ReadiedWith().size(), 1u);
  EXPECT_EQ(worker_->ReadiedWith()[0], *storage_->GetHostConfig()) << "the hosts connected are the ones saved";
  // The password must appear in no log line.
  EXPECT_FALSE(logger_->Has("s3cret"));

  // A missing new_components.yaml fails the readiness but keeps the host list.
  fs::remove(dir_.path + "/conf/new_components.yaml");
  auto failed = svc_->SubmitInstallInfo(ctx_, OneHost("10.0.0.2"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("config files not found"), std::string::npos) << failed.error().Text();
  EXPECT_TRUE(logger_->HasPrefix("load new components error, err=config files not found"));
  EXPECT_NE(kit::fsx::ReadFile(dir_.path + "/state/hostConfig.json").value_or("").find("10.0.0.2"), std::string::npos);
}

// "none" cannot be entered by name, and termination follows the stage: in stage none it succeeds
// for any id, before deploy it is refused, and from deploy it ends the run.
TEST_F(ServiceTest, StagesMoveOnlyByTheirNamesAndTerminationFollowsThem) {
  message::EnterStageRequest none;
  none.set_stage("none");
  auto refused = svc_->EnterStage(ctx_, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[100000]ERR_INVALID_ARGUMENT: 没有none这个步骤");

  message::TerminationCreatorRequest term;
  term.set_creatorid("anything");
  EXPECT_TRUE(svc_->TerminationCreator(ctx_, term));  // stage none: nothing to do

  const std::string id = NewRun("install");
  for (const char* stage : {"env_check", "get_pkg"}) {
    message::EnterStageRequest r;
    r.set_stage(stage);
    ASSERT_TRUE(svc_->EnterStage(ctx_, r)) << stage;
  }
  term.set_creatorid(id);
  // Termination from get_pkg is a 400 that changes nothing: the stage, the run id and the
  // unfinished install flag all stay.
  auto stuck = svc_->TerminationCreator(ctx_, term);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(StatusOf(stuck.error()), 400);
  EXPECT_EQ(status_->GetStatus(), "get_pkg");
  EXPECT_EQ(state_->Info().creatorID, id);
  // value_or(true) makes a missing flag fail this check, as value_or(false) does for the opposite
  // check after deploy.
  EXPECT_FALSE(storage_->GetInstallDone().value_or(true));

  message::EnterStageRequest deploy;
  deploy.set_stage("deploy");
  ASSERT_TRUE(svc_->EnterStage(ctx_, deploy));
  // Terminating from deploy returns to stage none, clears the run id and records the installation
  // as done.
  ASSERT_TRUE(svc_->TerminationCreator(ctx_, term));
  EXPECT_EQ(status_->GetStatus(), "none");
  EXPECT_EQ(state_->Info().creatorID, "");
  EXPECT_TRUE(storage_->GetInstallDone().value_or(false));

  message::EnterStageRequest env;
  env.set_stage("env_check");
  ASSERT_TRUE(svc_->EnterStage(ctx_, env));
  // The previous step from env_check leads back to none.
  ASSERT_TRUE(svc_->CheckEnvPreviousStep(ctx_));
  EXPECT_EQ(status_->GetStatus(), "none");
}

// Before any run every id is empty, every flag false and the stage none; during an install run the
// id, the install flag and the stage are reported.
TEST_F(ServiceTest, StatusesBeforeAnyRunAndDuringOne) {
  auto before = svc_->GetStatusesV2(ctx_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->creatorid(), "");
  EXPECT_EQ(before->runnerid(), "");
  EXPECT_EQ(before->downloadid(), "");
  EXPECT_FALSE(before->isinstall());
  EXPECT_FALSE(before->isonline());
  EXPECT_FALSE(before->installdone());
  EXPECT_EQ(before->status(), message::GetStatusesV2Response::none);

  const std::string id = NewRun("install");
  ASSERT_TRUE(status_->EnterEnvCheck());
  auto during = svc_->GetStatusesV2(ctx_);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->creatorid(), id);
  EXPECT_TRUE(during->isinstall());
  EXPECT_FALSE(during->isonline());
  EXPECT_EQ(during->status(), message::GetStatusesV2Response::env_check);

  // A string where a boolean belongs makes the install-done file unreadable, which fails the whole
  // status call with 500.
  Write("state/installDone.json", "{\"install_done\": \"yes\"}");
  auto broken = svc_->GetStatusesV2(ctx_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(StatusOf(broken.error()), 500);
  EXPECT_NE(broken.error().Text().find("获取installDone失败，错误详情："), std::string::npos) << broken.error().Text();
}

TEST_F(ServiceTest, CheckEnvUsesTheEditionsLimits) {
  message::CheckEnvRequest req;
  req.set_creatorid(NewRun("install"));
  ASSERT_TRUE(Submit(OneHost()));
  ASSERT_TRUE(svc_->CheckEnv(ctx_, req));
  // With the plenar edition configured in SetUp, one environment check reaches the worker.
  EXPECT_EQ(worker_->CallsOf("check").size(), 1u);
  deps_.edition.CurrentEdition = "x";
  // Rebuilt from the changed deps_, so the unknown edition "x" is used and refused as an internal
  // error.
  svc_ = Service(deps_);
  auto refused = svc_->CheckEnv(ctx_, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[100011]ERR_INTERNAL: edition x not match");
}

TEST_F(ServiceTest, HostReportsComeOnlyFromSubmittedHosts) {
  const std::string id = NewRun("install");
  ASSERT_TRUE(Submit(OneHost()));
  message::CreateRunnerRequest runner;
  runner.set_creatorid(id);
  ASSERT_TRUE(svc_->CreateRunner(ctx_, runner));

  // A report from an address that was never submitted is refused with 400 and recorded nowhere; a
  // version report from it cannot change the organisation.
  message::DeployReportRequest stranger;
  stranger.mutable_deployreport()->set_ip("10.6.6.6");
  stranger.mutable_deployreport()->set_pkg_name("logic-core");
  stranger.mutable_deployreport()->set_status("ok");
  auto refused = svc_->DeployReport(ctx_, stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 400);
  EXPECT_TRUE(run_->Reports().empty());
  message::DeployVersionRequest strangerVersion;
  strangerVersion.mutable_deployversion()->set_ip("10.6.6.6");
  strangerVersion.mutable_deployversion()->set_org(9);
  EXPECT_FALSE(svc_->DeployVersion(ctx_, strangerVersion));
  EXPECT_NE(storage_->GetOrg().value_or(0), 9);

  struct Case {
    std::string status, pkg, wantPkg;
    int wantCode;
  };
  // Status text maps to a code, "ok" to 0, "not begin" to 3, anything else including empty to 2,
  // and some package names are renamed: "python" to "python_linux", "console" to
  // "console-private".
  const Case cases[] = {
      {"ok", "logic-core", "logic-core", 0}, {"not begin", "mysql", "mysql", 3},      {"", "x", "x", 2},
      {"boom", "python", "python_linux", 2}, {"ok", "console", "console-private", 0},
  };
  for (const Case& c : cases) {
    message::DeployReportRequest r;
    auto* rep = r.mutable_deployreport();
    rep->set_ip("10.0.0.1");
    rep->set_pkg_name(c.pkg);
    rep->set_status(c.status);
    rep->set_start_time(10);
    rep->set_end_time(25);
    rep->set_msg("m");
    ASSERT_TRUE(svc_->DeployReport(ctx_, r)) << c.status;
    auto last = run_->Reports().back();
    EXPECT_EQ(last, (FakeRun::Report{"10.0.0.1", c.wantPkg, c.wantCode, "m"})) << c.status;
  }
  // sub_time is end_time minus start_time, 25 - 10 = 15; the log keeps the package name as
  // reported, before renaming.
  EXPECT_TRUE(logger_->HasLine(
      "worker report, org:0, ip:10.0.0.1, pkg_name:console, status:ok, current:0, total:0, start_time:10, "
      "end_time:25, sub_time:15, msg:m\n"));
}

// A version report replaces the host's inventory with the reported packages, stores the login text
// unchanged, and logs the report without the password.
TEST_F(ServiceTest, DeployVersionReplacesTheInventoryAndKeepsTheLoginOutOfTheLog) {
  ASSERT_TRUE(Submit(OneHost()));
  ASSERT_TRUE(storage_->SetOrg(5));
  message::DeployVersionRequest req;
  auto* v = req.mutable_deployversion();
  v->set_ip("10.0.0.1");
  auto* pkg = v->mutable_data()->add_all_pkg();
  pkg->set_name("logic-core");
  pkg->set_version("1.4.2");
  pkg->set_install_path("/usr/local/vantrel/logic-core");
  pkg->set_is_started(true);
  pkg->add_service_list()->set_name("core");
  auto* dep = pkg->add_dependencies();
  dep->set_name("mysql");
  dep->set_version(">=5.0.0");
  pkg->add_start_dependencies()->set_name("mysql");
  v->mutable_data()->set_vantrel_info("user: admin\npassword: TopSecret1\n");
  ASSERT_TRUE(svc_->DeployVersion(ctx_, req));
  // The report carries no org, and org 0 leaves the stored 5 in place; the second report with org
  // 7 overwrites it.
  EXPECT_EQ(storage_->GetOrg().value_or(0), 5);  // org 0 keeps the stored number
  auto got = gather_->Inventory("10.0.0.1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Name, "logic-core");
  EXPECT_EQ(got[0]->Version, "1.4.2");
  EXPECT_TRUE(got[0]->IsStarted);
  ASSERT_EQ(got[0]->ServiceList.size(), 1u);
  EXPECT_EQ(got[0]->ServiceList[0].Name, "core");
  ASSERT_EQ(got[0]->Dependencies.size(), 1u);
  EXPECT_EQ(got[0]->Dependencies[0].Version, ">=5.0.0");
  // Dependencies come back tagged with the edition "plenar".
  EXPECT_EQ(got[0]->Dependencies[0].Editions, std::vector<std::string>{"plenar"});
  EXPECT_EQ(gather_->vantrelInfo, "user: admin\npassword: TopSecret1\n");
  EXPECT_TRUE(logger_->HasPrefix("deploy_version report:{"));
  EXPECT_FALSE(logger_->Has("TopSecret1"));

  v->set_org(7);
  ASSERT_TRUE(svc_->DeployVersion(ctx_, req));
  EXPECT_EQ(storage_->GetOrg().value_or(0), 7);
}

TEST_F(ServiceTest, LoginInfoNeedsTheInitComponentAndCollectedInformation) {
  gather_->SetClientPackages("10.0.0.1", {NamedPackage("mysql")});
  auto missing = svc_->GetVantrelLoginInfo(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "[100011]ERR_INTERNAL: vantrel_init component not found");

  gather_->SetClientPackages("10.0.0.1", {NamedPackage("vantrel_init")});
  auto notYet = svc_->GetVantrelLoginInfo(ctx_);
  ASSERT_FALSE(notYet);
  EXPECT_EQ(notYet.error().Text(), "[100001]ERR_FAILED_PRECONDITION: 还没有采集vantrel信息");

  gather_->vantrelLogin = {"admin", "pw", "user: admin\npassword: pw\n"};
  auto info = svc_->GetVantrelLoginInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user(), "admin");
  EXPECT_EQ(info->password(), "pw");
  EXPECT_EQ(info->url(), "http://10.0.0.1");

  // An error from the gather step is returned as it is and logged with the "GatherPkg fail"
  // prefix.
  gather_->error = kit::gerr::Error("hosts did not answer");
  EXPECT_EQ(svc_->GatherPackagesInfo(ctx_).error().Text(), "hosts did not answer");
  EXPECT_TRUE(logger_->HasLine("GatherPkg fail, hosts did not answer"));
}

// The first runner gets id "0" and a second is refused while it exists; a retry is accepted only
// once the deployment has failed.
TEST_F(ServiceTest, RunnerStartsOnceRetriesOnlyAfterFailureAndReportsProgress) {
  const std::string id = NewRun("install");
  ASSERT_TRUE(Submit(OneHost()));
  message::CreateRunnerRequest create;
  create.set_creatorid(id);
  auto runner = svc_->CreateRunner(ctx_, create);
  ASSERT_TRUE(runner) << runner.error().Text();
  EXPECT_EQ(runner->runnerid(), "0");
  EXPECT_EQ(svc_->CreateRunner(ctx_, create).error().Text(), "other runner is running");
  EXPECT_TRUE(logger_->HasLine("generate runnerID fail, other runner is running"));

  message::GetRunnerProgressRequest poll;
  poll.set_creatorid(id);
  // The run counts its start before it ends the record: the status is waited for.
  ASSERT_TRUE(tests::testing::WaitUntil([&] { return control_->GetProgress()->Status == deploy::kStatusDone; }));
  EXPECT_EQ(run_->runs.load(), 1);
  auto done = svc_->GetRunnerProgress(ctx_, poll);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->progress().status(), 0);
  EXPECT_EQ(done->progress().msg(), "部署完成\n\n");
  message::RetryRunnerRequest retry;
  retry.set_creatorid(id);
  retry.set_runnerid("0");
  // A retry after a successful deployment is refused and logged with its runner id.
  EXPECT_EQ(svc_->RetryRunner(ctx_, retry).error().Text(), "retry fail, deliver status not equal failed");
  EXPECT_TRUE(logger_->HasLine("retry runner [runnerID=0] fail, retry fail, deliver status not equal failed"));

  // A failed deployment is retried.
  run_->outcome = deploy::kStatusFailed;
  // Drives the control directly, bypassing the service, so the second run ends with the failed
  // outcome just set.
  ASSERT_TRUE(control_->Run({}));
  ASSERT_TRUE(tests::testing::WaitUntil([&] { return control_->GetProgress()->Status == deploy::kStatusFailed; }));
  EXPECT_EQ(run_->runs.load(), 2);
  ASSERT_TRUE(svc_->RetryRunner(ctx_, retry));
  // The retry starts a third run asynchronously, so the count is waited for rather than read at
  // once.
  EXPECT_TRUE(tests::testing::WaitUntil([&] { return run_->runs.load() == 3; }));
}

// Releases are matched against installed versions: newer ones and those never installed are
// offered, while an equal version (mysql 5.7.3) is left out.
TEST_F(ServiceTest, UpgradeListOffersNewerAndMissingReleasesWithTheInstalledVersion) {
  const std::string id = NewRun("upgrade");
  ASSERT_TRUE(storage_->SetOrg(5));
  ASSERT_TRUE(Submit(OneHost()));
  auto installed = [](std::string name, std::string version) { return NamedPackage(name, version); };
  gather_->SetClientPackages(
      "10.0.0.1", {installed("logic-core", "1.2.0"), installed("console", "2.1.0"), installed("mysql", "5.7.3")});
  auto release = [](std::string name, std::string version) {
    ReleasePackageInstance r;
    r.PackageName = name;
    r.VersionName = version;
    r.ChangeLog = "changes of " + name;
    return r;
  };
  selector_->releases = {release("logic-core", "1.3.0"), release("console-private", "2.2.0"), release("mysql", "5.7.3"),
                         release("vesk", "1.0.0")};
  message::GetUpgradePkgListRequest req;
  req.set_creatorid(id);
  auto list = svc_->GetUpgradePkgList(ctx_, req);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& p : list->components())
    got.push_back(p.name() + " " + p.version() + " " + p.currentversion() + " " + p.changelog());
  // "console-private" is matched to the installed "console" 2.1.0, and vesk, not installed, shows
  // an empty current version, hence the double space.
  EXPECT_EQ(got, (std::vector<std::string>{"logic-core 1.3.0 1.2.0 changes of logic-core",
                                           "console-private 2.2.0 2.1.0 changes of console-private",
                                           "vesk 1.0.0  changes of vesk"}));

  // An installed version that cannot be parsed fails the list with 500 and the internal error code
  // 100011.
  gather_->SetClientPackages("10.0.0.1", {installed("logic-core", "not-a-version")});
  auto failed = svc_->GetUpgradePkgList(ctx_, req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(StatusOf(failed.error()), 500);
  EXPECT_EQ(failed.error().AsApiStatus()->Data()["code"], 100011);

  message::CreateDownloaderRequest none;
  none.set_creatorid(id);
  // A downloader request naming no components is refused before anything is downloaded.
  auto required = svc_->CreateDownloader(ctx_, none);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Text(), "params components is required");
}

// An uploaded package is taken in first; the deployment is readied only
// then, and its failure is the reply (the package stays in place).
TEST_F(ServiceTest, AnUploadIsTakenInThenTheDeploymentReadied) {
  // A run must exist before the upload; offline_pkg_path and offline_tmp are then set and svc_ is
  // rebuilt so the upload uses them.
  NewRun("install");
  const std::string wd = dir_.path + "/wd";
  fs::create_directories(wd);
  deps_.config.offline_pkg_path = dir_.path + "/offline_pkg";
  deps_.config.offline_tmp = dir_.path + "/offline_tmp";
  svc_ = Service(deps_);
  const std::string pkg = dir_.path + "/upload.tar.gz";
  // The archive has one top directory holding merx_file, which ends up directly in the working
  // directory without that directory.
  tests::testing::WriteTarGz(pkg, {{"top/", tests::testing::TarEntry::kDir},
                                   {"top/merx_file", tests::testing::TarEntry::kFile, R"({"is_install":true})"}});
  auto upload = [&] {
    const fs::path here = fs::current_path();
    // The working directory is process-wide, so it is restored right after the call.
    fs::current_path(wd);  // the package lands in the working directory
    auto r = svc_->UploadOfflinePkg(ctx_, {}, {"pkg.tar.gz", "application/gzip", pkg});
    fs::current_path(here);
    return r;
  };

  // No hosts are submitted: the staging of the readiness fails.
  auto unready = upload();
  ASSERT_FALSE(unready);
  // The package is taken in even though readiness then fails, and the control holds no run.
  EXPECT_TRUE(fs::exists(wd + "/merx_file")) << "taken in before the readiness";
  EXPECT_EQ(control_->Entity(), nullptr);
  EXPECT_EQ(logger_->Errors().back(), "deploy control init env fail, " + unready.error().Text());

  ASSERT_TRUE(Submit(OneHost()));
  control_->Rest();
  // Removed so that its presence afterwards proves the second upload wrote it again.
  fs::remove(wd + "/merx_file");
  auto ready = upload();
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_TRUE(fs::exists(wd + "/merx_file"));
  // With hosts submitted, the second upload readies the deployment and the control now holds a
  // run.
  EXPECT_NE(control_->Entity(), nullptr);
}

// A service built with only a run state and an intake from a default Config must refuse both
// upload and extraction instead of using unset directories.
TEST(CreatorServiceTest, OfflineOperationsRefuseUnsetOfflineDirectories) {
  auto state = std::make_shared<internal::creator::RunState>(std::make_shared<internal::deliver::DeployControl>(
      internal::deliver::DeployControlDeps{}, internal::edition::Edition{}));
  CreatorServiceDeps deps;
  deps.runState = state;
  deps.intake = std::make_shared<OfflineIntake>(Config{}, "", NewIntakeRun(state));
  auto svc = NewCreatorService(std::move(deps));
  ASSERT_NE(svc, nullptr);
  // A context with a logger that writes nothing, since no log output is checked here.
  auto ctx = slog::context::WithLogger(kit::ctx::Background(), slog::NewNop());
  auto uploaded = svc->UploadOfflinePkg(ctx, {}, {});
  ASSERT_FALSE(uploaded.has_value());
  auto extracted = svc->ExtractOfflinePkg(ctx, {});
  ASSERT_FALSE(extracted.has_value());
}

}  // namespace
}  // namespace creator
