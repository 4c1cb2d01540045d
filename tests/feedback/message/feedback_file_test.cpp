/*
 * Checks how a feedback record is written to and read from a file. EncodeFeedback writes top-level
 * members in a fixed order, sorts the details keys and each detail's members, and writes empty
 * details as null. WriteFeedbackFile and ReadFeedbackFile round-trip the record through disk.
 * DecodeFeedback refuses deeply nested text and a whole API reply, and accepts a few looser
 * encodings. Detail, to_json and Event build the message through protostruct.
 */
#include "feedback/message/feedback_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "feedback/message/feedback_api_response.pb.h"
#include "kit/fsx/fsx.h"
#include "kit/jsonpb/jsonpb.h"
#include "kit/protobuf/protostruct/protostruct.h"
#include "tests/testing/temp_dir.h"

namespace {

namespace fm = feedback::message;
namespace ps = kit::protobuf::protostruct;
using nlohmann::json;

// One installed package as the feedback collection describes it.
struct Detail {
  std::string eventId;
  int org = 0;
  std::string ip, component, installPath, fromVersion, toVersion;
  int startTime = 0, endTime = 0;
  std::string log, status;
};
// Lets ToStruct turn a map of Detail into a protobuf Struct; the member order given here does not
// matter, since the encoded text sorts members.
void to_json(json& j, const Detail& d) {
  j = json{{"eventId", d.eventId},
           {"org", d.org},
           {"ip", d.ip},
           {"component", d.component},
           {"installPath", d.installPath},
           {"fromVersion", d.fromVersion},
           {"toVersion", d.toVersion},
           {"startTime", d.startTime},
           {"endTime", d.endTime},
           {"log", d.log},
           {"status", d.status}};
}

// Id, install and org are fixed; details are set only when ToStruct succeeds.
message::Feedback Event(const std::map<std::string, Detail>& details) {
  message::Feedback event;
  event.set_eventid("123-20240105093007-Ab3dE9xZ");
  event.set_install(true);
  event.set_org(123);
  if (auto s = ps::ToStruct(details)) *event.mutable_details() = std::move(*s);
  return event;
}

std::map<std::string, Detail> TwoHostsTwoPackages() {
  std::map<std::string, Detail> details;
  // Both loops run in descending order so that the ascending order of the encoded keys comes from
  // the encoder.
  for (const char* ip : {"10.0.0.2", "10.0.0.1"}) {
    for (const char* pkg : {"zk", "console"}) {
      // Positional in Detail's field order: empty eventId, org 123, the ip, the package as
      // component, /opt/<package> as installPath, 1.0.0 as fromVersion, then empty or zero values.
      details[std::string(ip) + "_" + pkg] = {"", 123, ip, pkg, "/opt/" + std::string(pkg), "1.0.0", "", 0, 0, "", ""};
    }
  }
  return details;
}

TEST(FeedbackFileTest, WrittenWithSortedMembersAndKeys) {
  auto text = fm::EncodeFeedback(Event(TwoHostsTwoPackages()));
  ASSERT_TRUE(text.has_value());
  auto member = [](const char* ip, const char* pkg) {
    return std::string(R"({"component":")") + pkg + R"(","endTime":0,"eventId":"","fromVersion":"1.0.0",)" +
           R"("installPath":"/opt/)" + pkg + R"(","ip":")" + ip + R"(","log":"","org":123,"startTime":0,)" +
           R"("status":"","toVersion":""})";
  };
  // Top-level members come as eventId, install, org, startTime, endTime, details, with the two
  // unset times written as 0.
  EXPECT_EQ(*text, R"({"eventId":"123-20240105093007-Ab3dE9xZ","install":true,"org":123,"startTime":0,"endTime":0,)"
                   R"("details":{"10.0.0.1_console":)" +
                       member("10.0.0.1", "console") + R"(,"10.0.0.1_zk":)" + member("10.0.0.1", "zk") +
                       R"(,"10.0.0.2_console":)" + member("10.0.0.2", "console") + R"(,"10.0.0.2_zk":)" +
                       member("10.0.0.2", "zk") + "}}");

  // An empty map gives "details":null, not {}.
  auto none = fm::EncodeFeedback(Event({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, R"({"eventId":"123-20240105093007-Ab3dE9xZ","install":true,"org":123,"startTime":0,"endTime":0,)"
                   R"("details":null})");
}

class FeedbackFileDirTest : public ::testing::Test {
 protected:
  tests::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FeedbackFileDirTest, RoundTripKeepsWhatTheBuilderReads) {
  const std::string path = dir_ + "/feedback.json";
  ASSERT_TRUE(fm::WriteFeedbackFile(path, Event(TwoHostsTwoPackages())).has_value());
  auto event = fm::ReadFeedbackFile(path);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_EQ(event->org(), 123);
  // DecodeToMap is given nullptr when the read record has no details.
  const json details = ps::DecodeToMap(event->has_details() ? &event->details() : nullptr);
  ASSERT_EQ(details.size(), 4u);
  const json& one = details.at("10.0.0.2_zk");
  EXPECT_EQ(one.at("component"), "zk");
  EXPECT_EQ(one.at("fromVersion"), "1.0.0");
  EXPECT_EQ(one.at("ip"), "10.0.0.2");
  // A protobuf Struct holds every number as a double, so org 123 inside a detail comes back as a
  // float.
  EXPECT_TRUE(one.at("org").is_number_float());

  // A missing file and a truncated document both fail the read.
  EXPECT_FALSE(fm::ReadFeedbackFile(dir_ + "/missing.json").has_value());
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(path, "{\"org\":", 0644).has_value());
  EXPECT_FALSE(fm::ReadFeedbackFile(path).has_value());
}

// The file comes from outside: a deeply nested text fails the read cleanly.
TEST(FeedbackFileTest, DeeplyNestedTextIsRefused) {
  // 100000 nested arrays, both at the top and inside a member the record does not have, so the
  // depth limit applies before unknown members are skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {deep, R"({"packages":)" + deep + "}"}) {
    auto event = fm::DecodeFeedback(text);
    ASSERT_FALSE(event);
    EXPECT_NE(event.error().Text().find("nested more than 100 levels"), std::string::npos) << event.error().Text();
  }
}

// A FeedbackApiResponse wrapping the event, and a bare reply with null data, are both refused with
// an error naming "data": the file must hold the record itself, not the reply around it.
TEST(FeedbackFileTest, WholeReplyIsRefused) {
  message::FeedbackApiResponse reply;
  *reply.mutable_data() = Event(TwoHostsTwoPackages());
  auto text = kit::jsonpb::Marshal(reply);
  ASSERT_TRUE(text.has_value());
  for (const std::string& in : {*text, std::string(R"({"code":0,"error":"","message":"","data":null})")}) {
    auto event = fm::DecodeFeedback(in);
    ASSERT_FALSE(event.has_value());
    EXPECT_NE(event.error().Text().find("\"data\""), std::string::npos) << event.error().Text();
  }
}

TEST(FeedbackFileTest, ReadsOtherAcceptedEncodings) {
  // An org given as text is accepted, null details and unknown members are ignored, and an empty
  // details object counts as no details.
  const std::pair<const char*, int> cases[] = {
      {R"({"org":"7"})", 7},
      {R"({"org":7,"details":null,"unknown":{"a":1}})", 7},
      {R"({"details":{}, "install":false})", 0},
  };
  for (const auto& [in, org] : cases) {
    auto event = fm::DecodeFeedback(in);
    ASSERT_TRUE(event.has_value()) << in << ": " << event.error().Text();
    EXPECT_EQ(event->org(), org);
    EXPECT_TRUE(ps::DecodeToMap(event->has_details() ? &event->details() : nullptr).empty()) << in;
  }
  // A quoted boolean for install is refused, unlike the quoted org above.
  EXPECT_FALSE(fm::DecodeFeedback(R"({"install":"true"})").has_value());
}

}  // namespace
