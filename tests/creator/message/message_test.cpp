// Generated accessors as callers rely on them: zero values of an absent
// message, enum names of undeclared numbers, the one-line text form.
#include <gtest/gtest.h>

#include "creator/message/checker.pb.h"
#include "creator/message/creator.pb.h"
#include "creator/message/get_statuses_v2_response.pb.h"
#include "creator/message/install_info.pb.h"
#include "creator/message/progress.pb.h"
#include "creator/message/submit_install_info_request.pb.h"
#include "kit/jsonpb/jsonpb.h"

namespace {

// Reading an unset sub-message returns the default instance: port 0, empty strings, no hosts, and
// the first enum value, password.
TEST(MessageTest, AbsentInstallInfoReadsAsZeroValues) {
  message::SubmitInstallInfoRequest req;
  ASSERT_FALSE(req.has_installinfo());
  EXPECT_EQ(req.installinfo().sshport(), 0);
  EXPECT_EQ(req.installinfo().sshusername(), "");
  EXPECT_EQ(req.installinfo().hosts_size(), 0);
  EXPECT_EQ(req.installinfo().sshauth(), message::InstallInfo_SshAuth_password);
  EXPECT_FALSE(req.has_installinfo()) << "reading must not create the sub-message";
}

// Declared values print their names, with Status 3 as none and 0 as env_check. Numbers with no
// declared value print as decimal: SshAuth 5 gives 5, Action -1 gives -1.
TEST(MessageTest, EnumNamesIncludeUndeclaredNumbers) {
  using kit::jsonpb::EnumName;
  EXPECT_EQ(EnumName(message::GetStatusesV2Response_Status(3)), "none");
  EXPECT_EQ(EnumName(message::GetStatusesV2Response_Status(0)), "env_check");
  EXPECT_EQ(EnumName(message::Creator_Action_upgrade), "upgrade");
  EXPECT_EQ(EnumName(message::InstallInfo_SshAuth(5)), "5");
  EXPECT_EQ(EnumName(message::Creator_Action(-1)), "-1");
}

// ShortDebugString writes the set fields in declaration order, separated by one space. An unset
// string reads empty, and an untouched repeated field has size 0.
TEST(MessageTest, TextFormIsOneLine) {
  message::Creator c;
  c.set_action(message::Creator_Action_upgrade);
  c.set_isonline(true);
  EXPECT_EQ(c.ShortDebugString(), "action: upgrade isOnline: true");
  message::Checker checker;
  checker.set_host("10.0.0.1");
  EXPECT_EQ(checker.submsg(), "");
  EXPECT_EQ(message::Progress().hostsprogress_size(), 0);
}

}  // namespace
