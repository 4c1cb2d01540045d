// The feedback record: event identifier, install flag, details keyed by host
// and package with all eleven keys in ascending order, and the two failures.
#include "feedback/feedback_service.h"

#include <gtest/gtest.h>

#include <regex>

#include "kit/gerr/api_status.h"
#include "kit/gerr/builder.h"
#include "kit/jsonpb/jsonpb.h"
#include "tests/testing/fake_gather.h"
#include "tests/testing/temp_dir.h"

namespace feedback {
namespace {

using internal::deliver::deploy::ClientsPackages;
using internal::deliver::deploy::worker::Package;
using tests::testing::FakeGather;

// Builds a shared Package with only the three fields the feedback details read: Name, InstallPath
// and Version.
std::shared_ptr<Package> Pkg(std::string name, std::string path, std::string version) {
  auto p = std::make_shared<Package>();
  p->Name = std::move(name);
  p->InstallPath = std::move(path);
  p->Version = std::move(version);
  return p;
}

class FeedbackServiceTest : public ::testing::Test {
 protected:
  // FileStorage reads org.json from this directory, so org 12345 leads every event id; one test
  // deletes the file to reach the missing-org failure.
  void SetUp() override { dir_.Write("org.json", R"({"org":12345})"); }

  // The first lambda gives the action of the current run, which decides the install flag, and the
  // second is the clock, fixed at now_ so the event id's time part is known.
  feedbackService Service(std::string action = "") {
    return feedbackService(
        gather_, slog::NewNop(), storage_, [action] { return action; }, [this] { return now_; });
  }

  tests::testing::TempDir dir_;
  std::shared_ptr<FakeGather> gather_ = std::make_shared<FakeGather>();
  std::shared_ptr<internal::storage::IStorage> storage_ =
      std::make_shared<internal::storage::FileStorage>(internal::storage::FileStorageConfig{dir_.path()});
  std::time_t now_ = 1704447007;  // a fixed instant; its local form is computed below
};

// Formats t in local time as 14 digits, year to second, the same shape the event id carries, so
// the comparison below holds in any time zone.
std::string LocalDigits(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

TEST_F(FeedbackServiceTest, EventIdIsOrgLocalTimeAndEightRandomCharacters) {
  auto fb = Service().CollectFeedback({});
  ASSERT_TRUE(fb) << fb.error().Text();
  EXPECT_TRUE(std::regex_match(fb->eventid(), std::regex(R"(^12345-\d{14}-[A-Za-z0-9]{8}$)"))) << fb->eventid();
  // "12345-" is six characters long, so the 14 time digits start at index 6.
  EXPECT_EQ(fb->eventid().substr(6, 14), LocalDigits(now_));
  // A second record at the same instant still differs, through its eight random characters.
  EXPECT_NE(Service().CollectFeedback({})->eventid(), fb->eventid());
  EXPECT_EQ(fb->org(), 12345);
}

TEST_F(FeedbackServiceTest, DetailsHoldEveryHostPackageWithAllKeysInAscendingOrder) {
  gather_->inventory = ClientsPackages{
      {"10.0.0.5",
       {Pkg("runtime", "/usr/local/vantrel/runtime", "1.0.0"), Pkg("logic", "/a", "2.0.0"),
        Pkg("logic", "/usr/local/vantrel/logic", "2.1.0")}},
      {"10.0.0.6", {Pkg("logic", "/usr/local/vantrel/logic", "2.0.0")}},
  };
  auto fb = Service("install").CollectFeedback({});
  ASSERT_TRUE(fb) << fb.error().Text();
  auto json = kit::jsonpb::Marshal(*fb);
  ASSERT_TRUE(json);
  const std::string detail_logic =
      R"({"component":"logic","endTime":0,"eventId":"","fromVersion":"2.1.0","installPath":"/usr/local/vantrel/logic",)"
      R"("ip":"10.0.0.5","log":"","org":12345,"startTime":0,"status":"","toVersion":""})";
  // Top-level members keep the record's own order, while the detail keys and every detail's
  // members are sorted ascending; toVersion, status, log, eventId and both times stay empty or
  // zero at collection.
  const std::string expected =
      R"({"eventId":")" + fb->eventid() +
      R"(","install":true,"org":12345,"startTime":0,)"
      R"("endTime":0,"details":{"10.0.0.5_logic":)" +
      detail_logic +
      R"(,"10.0.0.5_runtime":{"component":"runtime","endTime":0,"eventId":"","fromVersion":"1.0.0",)"
      R"("installPath":"/usr/local/vantrel/runtime","ip":"10.0.0.5","log":"","org":12345,"startTime":0,)"
      R"("status":"","toVersion":""},"10.0.0.6_logic":{"component":"logic","endTime":0,"eventId":"",)"
      R"("fromVersion":"2.0.0","installPath":"/usr/local/vantrel/logic","ip":"10.0.0.6","log":"","org":12345,)"
      R"("startTime":0,"status":"","toVersion":""}}})";
  EXPECT_EQ(*json, expected);
}

TEST_F(FeedbackServiceTest, NoPackagesGiveNullDetails) {
  // A host with an empty package list gives no details field at all, and the marshalled record
  // writes it as null rather than {}.
  gather_->inventory = ClientsPackages{{"10.0.0.5", {}}};
  auto fb = Service().CollectFeedback({});
  ASSERT_TRUE(fb);
  EXPECT_FALSE(fb->has_details());
  EXPECT_NE(kit::jsonpb::Marshal(*fb)->find(R"("details":null)"), std::string::npos);
}

TEST_F(FeedbackServiceTest, InstallOnlyWhileTheCurrentRunIsAnInstallation) {
  // Only the exact action "install" sets install; an empty action and "upgrade" both leave it
  // false.
  for (auto [action, install] : {std::pair{"", false}, {"install", true}, {"upgrade", false}}) {
    auto fb = Service(action).CollectFeedback({});
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->install(), install) << action;
  }
}

TEST_F(FeedbackServiceTest, GatherFailureIsAnInternalErrorAndAMissingOrgIsPassedOn) {
  // A gather failure becomes ERR_INTERNAL, code 100011 and HTTP 500, with the cause's text
  // appended after a fixed prefix and data null.
  gather_->error = kit::gerr::Error("host 10.0.0.5 unreachable");
  auto failed = Service().CollectFeedback({});
  ASSERT_FALSE(failed);
  auto api = kit::gerr::ToApiError(failed.error());
  EXPECT_EQ(api->Status(), 500);
  EXPECT_EQ(
      kit::gerr::DataText(*api),
      R"({"code":100011,"codeExplain":"ERR_INTERNAL","error":"收集现网组件状态失败，错误详情：host 10.0.0.5 unreachable","data":null})");

  // With org.json removed, the storage error is passed on unwrapped: it surfaces as
  // ERR_UNKNOWN_ERROR whose error text is the error's own text.
  gather_->error.reset();
  std::filesystem::remove(dir_.File("org.json"));
  auto no_org = Service().CollectFeedback({});
  ASSERT_FALSE(no_org);
  auto api2 = kit::gerr::ToApiError(no_org.error());
  EXPECT_EQ(api2->Status(), 500);
  EXPECT_EQ(api2->Data()["codeExplain"], "ERR_UNKNOWN_ERROR");
  EXPECT_EQ(api2->Data()["error"], no_org.error().Text());
}

}  // namespace
}  // namespace feedback
