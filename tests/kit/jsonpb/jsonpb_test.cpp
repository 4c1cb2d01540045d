/*
 * Tests kit::jsonpb's Marshal and Unmarshal between protobuf messages and JSON text. The writing
 * tests compare exact output strings, so they pin down key names, field order, enum spelling,
 * number format and which values make Marshal fail. The reading tests run a table of inputs
 * through Unmarshal and compare either the message's ShortDebugString or a fragment of the error
 * text. MustMarshal records a test failure when Marshal returns an error but still returns an
 * empty string, so the calling test keeps running. Round-trip tests feed Marshal's output back
 * into Unmarshal and compare the result field by field with MessageDifferencer.
 */
#include "kit/jsonpb/jsonpb.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "creator/message/check_env_response_api_response.pb.h"
#include "creator/message/create_creator_response_api_response.pb.h"
#include "creator/message/creator.pb.h"
#include "creator/message/deploy_pkg_version.pb.h"
#include "creator/message/deploy_report.pb.h"
#include "creator/message/deploy_version.pb.h"
#include "creator/message/empty_api_response.pb.h"
#include "creator/message/gather_packages_info_response.pb.h"
#include "creator/message/get_statuses_v2_response.pb.h"
#include "creator/message/install_info.pb.h"
#include "creator/message/submit_install_info_request.pb.h"
#include "kit/web/response.pb.h"

namespace {

namespace pb = google::protobuf;
using kit::jsonpb::Marshal;
using kit::jsonpb::Unmarshal;

std::string MustMarshal(const pb::Message& m) {
  auto text = Marshal(m);
  // The ternary reads error() only when no text was produced, so a successful result never has its
  // error queried.
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  return text.value_or("");
}

// ------------------------------------------------------------ writing

TEST(MarshalTest, AbsentMessageIsNullAndZeroValuesAreWritten) {
  // A default message writes every scalar at its zero value, but an unset message field is written
  // as null rather than left out.
  EXPECT_EQ(MustMarshal(message::EmptyApiResponse()), R"({"code":0,"error":"","message":"","data":null})");

  message::CreateCreatorResponseApiResponse reply;
  reply.mutable_data()->set_creatorid("abc");
  EXPECT_EQ(MustMarshal(reply), R"({"code":0,"error":"","message":"","data":{"creatorID":"abc"}})");

  message::EmptyApiResponse empty;
  // Calling mutable_data() alone marks the field present, so null turns into an empty object even
  // with nothing set inside it.
  empty.mutable_data();
  EXPECT_EQ(MustMarshal(empty), R"({"code":0,"error":"","message":"","data":{}})");
}

TEST(MarshalTest, DeclaredNamesInDeclarationOrderWithEmptyLists) {
  message::DeployPkgVersion v;
  v.set_install_path("/opt/a");
  // Keys follow the declared field names, so install_path stays snake_case, and fields come in
  // declaration order. Unset repeated fields still appear as [].
  EXPECT_EQ(MustMarshal(v), R"({"name":"","install_path":"/opt/a","version":"","is_started":false,)"
                            R"("service_list":[],"dependencies":[],"start_dependencies":[]})");
}

TEST(MarshalTest, EnumsByNameAndUndeclaredNumbersAsNumbers) {
  message::GetStatusesV2Response s;
  s.set_status(message::GetStatusesV2Response_Status_none);
  EXPECT_EQ(MustMarshal(s), R"({"isInstall":false,"status":"none","creatorId":"","downloadId":"","runnerId":"",)"
                            R"("installDone":false,"isOnline":false})");
  // Values 0 and 2 are declared and print by name. Value 7 is not declared, so it is written as a
  // bare number instead of making Marshal fail.
  struct Case {
    int number;
    std::string want;
  } cases[] = {{0, R"("status":"env_check")"}, {2, R"("status":"deploy")"}, {7, R"("status":7)"}};
  for (const auto& c : cases) {
    s.set_status(message::GetStatusesV2Response_Status(c.number));
    // Only the status fragment is checked, because the rest of the object is the same as in the
    // first expectation.
    EXPECT_NE(MustMarshal(s).find(c.want), std::string::npos) << c.number;
  }
}

TEST(MarshalTest, StructMembersSortedAndWholeNumbersWithoutFraction) {
  message::DeployVersionData data;
  auto& fields = *data.mutable_deploy_status()->mutable_fields();
  fields["zeta"].set_number_value(12345.0);
  fields["alpha"].set_number_value(1.5);
  fields["mid"].set_number_value(-3);
  // Keys are sorted bytewise, so the capitalised "Mid" comes before "alpha" and "mid". The numbers
  // 12345.0 and -3 are written without a fraction, while 1.5 keeps its fraction.
  fields["Mid"].mutable_list_value()->add_values()->set_null_value(pb::NULL_VALUE);
  // Members of the nested struct are sorted too, so b comes before y.
  auto& inner = *fields["c"].mutable_struct_value()->mutable_fields();
  inner["y"].set_bool_value(true);
  inner["b"].set_string_value("x");
  EXPECT_EQ(MustMarshal(data), R"({"all_pkg":[],"deploy_status":{"Mid":[null],"alpha":1.5,"c":{"b":"x","y":true},)"
                               R"("mid":-3,"zeta":12345},"vantrel_info":"","org":0})");
}

TEST(MarshalTest, UnwritableValuesFailInsteadOfWritingSomething) {
  // A map entry created by operator[] has no kind set, and NaN has no JSON form. Both must make
  // Marshal return an error rather than text.
  message::DeployVersionData no_kind;
  (*no_kind.mutable_deploy_status()->mutable_fields())["a"];
  message::DeployVersionData nan;
  (*nan.mutable_deploy_status()->mutable_fields())["a"].set_number_value(std::nan(""));
  for (const pb::Message* m : std::initializer_list<const pb::Message*>{&no_kind, &nan}) {
    auto text = Marshal(*m);
    // *text is streamed only when the check fails, which means text unexpectedly holds a value.
    EXPECT_FALSE(text.has_value()) << *text;
  }
}

// Texts may carry raw command output from the hosts: bytes that are not UTF-8
// must not cost the client the whole reply.
TEST(MarshalTest, BytesThatAreNotUtf8AreReplaced) {
  message::CheckEnvResponseApiResponse reply;
  auto* checker = reply.mutable_data()->add_checklist();
  checker->set_host("h1");
  checker->set_msg("disk \xff\xfe full");
  (*reply.mutable_data()->add_checklist()->mutable_host()) = "h2";
  // Each invalid byte becomes its own replacement character. The second element, which sets only
  // host, still writes result, msg and subMsg at their zero values.
  EXPECT_EQ(MustMarshal(reply),
            R"({"code":0,"error":"","message":"","data":{"checklist":[)"
            R"({"host":"h1","result":false,"msg":"disk )"
            "\xef\xbf\xbd\xef\xbf\xbd"  // two U+FFFD
            R"( full","subMsg":""},)"
            R"({"host":"h2","result":false,"msg":"","subMsg":""}]}})");
}

TEST(MarshalTest, AnyCarriesItsTypeAndRoundTrips) {
  kitweb::ApiResponse reply;
  message::CheckEnvResponse payload;
  payload.add_checklist()->set_host("h1");
  // PackFrom stores the payload under a type URL. Marshal expands it into an object whose first
  // key is @type, followed by the payload's own fields.
  reply.mutable_data()->PackFrom(payload);
  const std::string text = MustMarshal(reply);
  EXPECT_EQ(text, R"({"code":0,"error":"","message":"","data":{"@type":"type.googleapis.com/message.CheckEnvResponse",)"
                  R"("checklist":[{"host":"h1","result":false,"msg":"","subMsg":""}]}})");
  kitweb::ApiResponse back;
  // Reading back uses the @type entry to pick the payload type. UnpackTo then succeeds only if
  // that URL names CheckEnvResponse.
  ASSERT_TRUE(Unmarshal(text, &back).has_value());
  message::CheckEnvResponse unpacked;
  ASSERT_TRUE(back.data().UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.checklist(0).host(), "h1");
}

// ------------------------------------------------------------ reading

struct ReadCase {
  const char* name;
  // A factory rather than an instance, so each case gets a fresh message that the loop owns and
  // deletes.
  std::function<pb::Message*()> make;
  const char* json;
  const char* want;  // text form of the result, or an error text fragment when fails
  // When set, Unmarshal must fail and want is searched for in the error text. The message must
  // also end up empty.
  bool fails = false;
};

template <class T>
std::function<pb::Message*()> New() {
  // Returns a heap-allocated T that the caller owns; the loop wraps it in a unique_ptr.
  return [] { return new T(); };
}

TEST(UnmarshalTest, ReadingRules) {
  // Expected results are ShortDebugString output, which uses declared field names, so pkg_name
  // appears even when the JSON used pkgName; an empty want means no field was set. A JSON-name key
  // beats a declared-name key in either order. Enum numbers are accepted only unquoted. int32
  // accepts strings, whole floats and exponents, but not fractions, padding or out-of-range
  // values. Unknown keys are skipped at any depth.
  const ReadCase cases[] = {
      // Declared name or JSON name; the JSON name wins whatever the order.
      {"both keys", New<message::DeployReport>(), R"({"pkg_name":"a","pkgName":"b"})", R"(pkg_name: "b")"},
      {"both keys reversed", New<message::DeployReport>(), R"({"pkgName":"b","pkg_name":"a"})", R"(pkg_name: "b")"},
      {"json name only", New<message::DeployReport>(), R"({"pkgName":"b"})", R"(pkg_name: "b")"},
      {"declared name only", New<message::DeployReport>(), R"({"pkg_name":"a"})", R"(pkg_name: "a")"},
      {"keys are case-sensitive", New<message::DeployReport>(), R"({"PkgName":"b"})", ""},
      {"capital I names no field", New<message::Creator>(), R"({"IsOnline":true})", ""},
      // Enums.
      {"enum by name", New<message::Creator>(), R"({"action":"upgrade"})", "action: upgrade"},
      {"enum by number", New<message::Creator>(), R"({"action":1})", "action: upgrade"},
      {"unknown enum number kept", New<message::InstallInfo>(), R"({"sshAuth":5})", "sshAuth: 5"},
      {"unknown enum name", New<message::Creator>(), R"({"action":"Upgrade"})", "action", true},
      {"quoted enum number", New<message::Creator>(), R"({"action":"1"})", "action", true},
      {"enum as bool", New<message::Creator>(), R"({"action":true})", "action", true},
      {"enum number with fraction", New<message::Creator>(), R"({"action":1.5})", "action", true},
      // int32.
      {"int32 from string", New<message::InstallInfo>(), R"({"sshPort":"22"})", "sshPort: 22"},
      {"int32 whole float", New<message::InstallInfo>(), R"({"sshPort":22.0})", "sshPort: 22"},
      {"int32 exponent", New<message::InstallInfo>(), R"({"sshPort":2.2e1})", "sshPort: 22"},
      {"int32 negative", New<message::InstallInfo>(), R"({"sshPort":-2147483648})", "sshPort: -2147483648"},
      {"int32 fraction", New<message::InstallInfo>(), R"({"sshPort":22.5})", "sshPort", true},
      {"int32 fraction in string", New<message::InstallInfo>(), R"({"sshPort":"22.5"})", "sshPort", true},
      {"int32 padded string", New<message::InstallInfo>(), R"({"sshPort":" 22"})", "sshPort", true},
      {"int32 out of range", New<message::InstallInfo>(), R"({"sshPort":3000000000})", "sshPort", true},
      {"int32 out of range string", New<message::InstallInfo>(), R"({"sshPort":"2147483648"})", "sshPort", true},
      {"int32 as bool", New<message::InstallInfo>(), R"({"sshPort":true})", "sshPort", true},
      // bool and string.
      {"bool", New<message::Creator>(), R"({"isOnline":true})", "isOnline: true"},
      {"quoted bool", New<message::Creator>(), R"({"isOnline":"true"})", "isOnline", true},
      {"bool as number", New<message::Creator>(), R"({"isOnline":1})", "isOnline", true},
      {"string as number", New<message::InstallInfo>(), R"({"sshUsername":5})", "sshUsername", true},
      // Lists, messages, nulls, unknown keys.
      {"list", New<message::InstallInfo>(), R"({"hosts":["a","b"]})", R"(hosts: "a" hosts: "b")"},
      {"list not an array", New<message::InstallInfo>(), R"({"hosts":"a"})", "hosts", true},
      {"null list element", New<message::InstallInfo>(), R"({"hosts":["a",null]})", "hosts[1]", true},
      {"wrong element type", New<message::InstallInfo>(), R"({"hosts":["a",1]})", "hosts[1]", true},
      {"message not an object", New<message::SubmitInstallInfoRequest>(), R"({"installInfo":[]})", "installInfo", true},
      {"nested error names its path", New<message::SubmitInstallInfoRequest>(), R"({"installInfo":{"sshPort":"x"}})",
       "installInfo.sshPort", true},
      {"nulls leave zero values", New<message::SubmitInstallInfoRequest>(), R"({"creatorID":null,"installInfo":null})",
       ""},
      {"null inside message", New<message::InstallInfo>(), R"({"hosts":null,"sshPort":null,"sshAuth":null})", ""},
      {"unknown keys at every depth", New<message::SubmitInstallInfoRequest>(),
       R"({"x":{"y":[1,{"z":null}]},"installInfo":{"nodeType":1,"extra":{"a":"b"}}})", "installInfo { nodeType: 1 }"},
      {"empty object", New<message::InstallInfo>(), "{}", ""},
      {"wrapped body is unknown key", New<message::Creator>(), R"({"creator":{"action":"upgrade"}})", ""},
      {"struct takes any object", New<message::DeployVersionData>(),
       R"({"deployStatus":{"a":1,"b":[true,null],"c":{"d":"x"}}})",
       R"(deploy_status { fields { key: "a" value { number_value: 1 } } fields { key: "b" value { list_value { )"
       R"(values { bool_value: true } values { null_value: NULL_VALUE } } } } fields { key: "c" value { )"
       R"(struct_value { fields { key: "d" value { string_value: "x" } } } } } })"},
      {"struct with an empty key", New<message::DeployVersionData>(), R"({"deploy_status":{"":"x"}})",
       R"(deploy_status { fields { key: "" value { string_value: "x" } } })"},
      {"struct not an object", New<message::DeployVersionData>(), R"({"deploy_status":[1]})", "deploy_status", true},
      // The input itself.
      {"top level not an object", New<message::Creator>(), "[1]", "top-level", true},
      {"not JSON", New<message::Creator>(), "{\"action\":", "invalid JSON", true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The owning pointer frees the message on every path, including an ASSERT that returns early.
    std::unique_ptr<pb::Message> msg(c.make());
    auto status = Unmarshal(c.json, msg.get());
    if (c.fails) {
      ASSERT_FALSE(status.has_value());
      // Matching a fragment lets a case name just the field path, such as installInfo.sshPort or
      // hosts[1].
      EXPECT_NE(status.error().Text().find(c.want), std::string::npos) << status.error().Text();
      // A size of zero shows that a partial read left no field set before the error.
      EXPECT_EQ(msg->ByteSizeLong(), 0u) << "a failed reading leaves the message cleared";
    } else {
      ASSERT_TRUE(status.has_value()) << status.error().Text();
      EXPECT_EQ(msg->ShortDebugString(), c.want);
    }
  }
}

TEST(UnmarshalTest, ErrorTextNamesTheValue) {
  message::Creator c;
  // A quoted bool is refused. The message names the field, the offending JSON value, and the
  // expected and found types.
  auto status = Unmarshal(R"({"isOnline":"true"})", &c);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            R"(invalid value for bool field isOnline: "true" (want true or false, got a string))");
}

TEST(UnmarshalTest, DeepNestingFailsWithoutExhaustingTheStack) {
  // Builds depth opening brackets followed by as many closing ones; for example, nested(2) is
  // "[[]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  message::DeployVersionData data;
  // Fifty levels inside a Struct value stays within the limit and is accepted.
  EXPECT_TRUE(Unmarshal(R"({"deploy_status":{"a":)" + nested(50) + "}}", &data).has_value());
  // In the Struct field the error reports the depth limit. In the number field org the parser
  // refuses the text before any field is looked at, so the error carries the invalid JSON prefix.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"deploy_status":{"a":)" + nested(100000) + "}}", "nested more than 100 levels"},
      // Refused before it is parsed, whatever field it stands in.
      {R"({"org":)" + nested(100000) + "}", "invalid JSON: JSON nested more than 100 levels deep"},
  };
  for (const auto& [in, want] : cases) {
    auto status = Unmarshal(in, &data);
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().Text().find(want), std::string::npos) << status.error().Text();
  }
}

TEST(UnmarshalTest, WrittenRepliesReadBackUnchanged) {
  message::GatherPackagesInfoResponse reply;
  for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
    auto* list = reply.add_list();
    list->set_host(host);
    auto* pkg = list->add_pkglist();
    pkg->set_name("console");
    // The path holds a quote, a newline and a non-ASCII character, so whatever escaping is done on
    // write must be undone exactly on read.
    pkg->set_installpath("/opt/\"quoted\"\n\u4e2d");
    pkg->set_isstarted(true);
  }
  message::GatherPackagesInfoResponse back;
  ASSERT_TRUE(Unmarshal(MustMarshal(reply), &back).has_value());
  // Comparing field by field catches any lost or altered value, even where the text looked right.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(reply, back)) << back.ShortDebugString();

  message::DeployVersion version;
  version.set_org(7);
  auto* pkg = version.mutable_data()->add_all_pkg();
  pkg->set_install_path("/x");
  // This round trip covers a nested repeated message and a Struct number with a fraction, which
  // must come back as 2.5.
  pkg->add_service_list()->set_port(8080);
  (*version.mutable_data()->mutable_deploy_status()->mutable_fields())["k"].set_number_value(2.5);
  message::DeployVersion version_back;
  ASSERT_TRUE(Unmarshal(MustMarshal(version), &version_back).has_value());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(version, version_back)) << version_back.ShortDebugString();
}

}  // namespace

namespace {

// Request bodies come from unauthenticated clients: an object with very many
// unknown keys is read (its speed is measured by BM_UnmarshalManyKeys in
// bench/jsonpb, as a ratio between two sizes).
TEST(UnmarshalTest, ManyUnknownKeysAreRead) {
  constexpr int kKeys = 50000;
  std::string body = R"({"sshPort":22)";
  // Every added key is unknown to InstallInfo, running from ,"k0":0 to ,"k49999":49999, so only
  // sshPort should be kept.
  for (int i = 0; i < kKeys; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  body += "}";
  message::InstallInfo info;
  ASSERT_TRUE(Unmarshal(body, &info).has_value());
  // The one known key, which comes before all the unknown ones, is still applied.
  EXPECT_EQ(info.sshport(), 22);
}

}  // namespace
