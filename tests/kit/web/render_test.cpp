/*
 * Checks that JSONPb renders a protobuf reply into a ResponseWriter as one JSON body. It uses a
 * FakeResponse that records headers, the last body and the number of writes. Rendered drives each
 * render and requires exactly one write, so the envelope tests can compare whole JSON strings,
 * including fields left at their defaults. The header test shows Content-Type is filled in only
 * when the writer lacks it. The failure test shows that a message that cannot be marshalled, or no
 * message at all, yields an error before anything is written.
 */
#include "kit/web/render.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "creator/message/create_creator_response_api_response.pb.h"
#include "creator/message/create_downloader_response_api_response.pb.h"
#include "creator/message/empty_api_response.pb.h"
#include "creator/message/get_runner_progress_response_api_response.pb.h"
#include "creator/message/get_statuses_v2_response_api_response.pb.h"
#include "creator/message/vantrel_info_api_response.pb.h"
#include "feedback/message/feedback_api_response.pb.h"

namespace {

using kit::web::JSONPb;

// Keeps only the last body written, so the writes counter is what tells a single write apart from
// several.
struct FakeResponse : kit::web::ResponseWriter {
  // std::less<> makes the comparator transparent, which lets HasHeader look up a string_view
  // without building a std::string.
  std::map<std::string, std::string, std::less<>> headers;
  std::optional<std::string> body;
  int writes = 0;

  bool HasHeader(std::string_view name) const override { return headers.find(name) != headers.end(); }
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void Write(std::string b) override {
    body = std::move(b);
    ++writes;
  }
};

// Returns an empty string when nothing was written, so a failed render shows up both in the status
// expectation and as a body mismatch.
std::string Rendered(const google::protobuf::Message& m) {
  FakeResponse w;
  auto status = JSONPb{&m}.Render(w);
  EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().Text());
  EXPECT_EQ(w.writes, 1);
  return w.body.value_or("");
}

TEST(RenderTest, EnvelopesAreWrittenWithEveryField) {
  message::CreateCreatorResponseApiResponse created;
  created.mutable_data()->set_creatorid("abc");

  message::CreateDownloaderResponseApiResponse downloader;
  downloader.mutable_data()->set_downloaderid("d1");

  message::GetStatusesV2ResponseApiResponse statuses;
  statuses.mutable_data()->set_status(message::GetStatusesV2Response_Status_none);

  message::GetRunnerProgressResponseApiResponse progress;
  progress.mutable_data()->mutable_progress()->set_status(1);

  message::VantrelInfoApiResponse info;
  info.mutable_data()->set_user("admin");

  message::FeedbackApiResponse feedback;
  feedback.mutable_data()->set_org(123);

  // Each expected body lists every field of data even at its default: empty strings, false, 0, []
  // for repeated fields and null for an unset message. Enums appear by name, as with status
  // "none".
  const std::pair<const google::protobuf::Message*, std::string> cases[] = {
      {&created, R"({"code":0,"error":"","message":"","data":{"creatorID":"abc"}})"},
      {&downloader, R"({"code":0,"error":"","message":"","data":{"downloaderID":"d1","components":[]}})"},
      {&statuses, R"({"code":0,"error":"","message":"","data":{"isInstall":false,"status":"none","creatorId":"",)"
                  R"("downloadId":"","runnerId":"","installDone":false,"isOnline":false}})"},
      {&progress, R"({"code":0,"error":"","message":"","data":{"progress":{"status":1,"msg":"","hostsProgress":[]}}})"},
      {&info, R"({"code":0,"error":"","message":"","data":{"user":"admin","password":"","url":""}})"},
      {&feedback, R"({"code":0,"error":"","message":"","data":{"eventId":"","install":false,"org":123,"startTime":0,)"
                  R"("endTime":0,"details":null}})"},
  };
  // An envelope whose data was never set renders data as null rather than leaving the key out.
  EXPECT_EQ(Rendered(message::EmptyApiResponse()), R"({"code":0,"error":"","message":"","data":null})");
  for (const auto& [msg, want] : cases) EXPECT_EQ(Rendered(*msg), want) << msg->GetTypeName();
}

TEST(RenderTest, ContentTypeIsSetOnlyWhenAbsent) {
  message::EmptyApiResponse reply;
  FakeResponse fresh;
  ASSERT_TRUE(JSONPb{&reply}.Render(fresh).has_value());
  EXPECT_EQ(fresh.headers["Content-Type"], "application/json; charset=utf-8");

  FakeResponse preset;
  preset.headers["Content-Type"] = "text/plain";
  // A writer that already carries a Content-Type keeps it, because Render consults HasHeader
  // before setting its own.
  ASSERT_TRUE(JSONPb{&reply}.Render(preset).has_value());
  EXPECT_EQ(preset.headers["Content-Type"], "text/plain");

  FakeResponse header_only;
  // WriteContentType sets the header alone and never calls Write, so body stays unset.
  JSONPb{&reply}.WriteContentType(header_only);
  EXPECT_EQ(header_only.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_FALSE(header_only.body.has_value());
}

TEST(RenderTest, MarshalFailureWritesNoBody) {
  message::FeedbackApiResponse reply;
  (*reply.mutable_data()->mutable_details()->mutable_fields())["x"];  // a Value without kind
  FakeResponse w;
  // Marshalling fails on the kindless Value, and the error returns before Write, leaving the
  // counter at zero.
  EXPECT_FALSE(JSONPb{&reply}.Render(w).has_value());
  EXPECT_EQ(w.writes, 0);
  // A JSONPb built with no message also reports an error instead of rendering.
  EXPECT_FALSE(JSONPb{}.Render(w).has_value());
}

}  // namespace
