/*
 * Table-driven checks of NewVantrelInfo and VantrelInfo::Parse. The password comes from the last
 * line that holds a "password: " label, taken untrimmed after the colon and blank. A malformed
 * last label line fails even when an earlier one was good. On success, User is forced to "vantrel"
 * and Raw keeps the whole input.
 */
#include "creator/vantrel_info/vantrel_info.h"

#include <gtest/gtest.h>

namespace creator::vantrel_info {
namespace {

TEST(NewVantrelInfo, ParsesTheLastPasswordLine) {
  struct Row {
    const char* what;
    std::string text;
    std::string want_password;  // when want_error is empty
    std::string want_error;
  };
  // Error rows expect an exact text, which separates a malformed label line from no label at all;
  // "password: a: b" shows that a further colon and blank in the value is also malformed.
  const Row rows[] = {
      {"value with inner spaces", "url: https://10.0.0.1\nuser: admin\npassword: a b", "a b", ""},
      {"value kept untrimmed", "password:  padded \r", " padded \r", ""},
      {"label anywhere in the line", "vantrel password: s3cret", "s3cret", ""},
      {"later label line wins", "password: first\npassword: second\n", "second", ""},
      {"empty value", "password: ", "", ""},
      {"no blank after the colon", "password:x", "", "vantrel info format error"},
      {"second colon and blank", "password: a: b", "", "vantrel info format error"},
      {"earlier good line is not tried", "password: good\npassword:bad", "", "vantrel info format error"},
      {"no label", "user: admin\npass: x", "", "vantrel info format error, not found password"},
      {"empty text", "", "", "vantrel info format error, not found password"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto info = NewVantrelInfo(r.text);
    if (!r.want_error.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().Text(), r.want_error);
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->User, "vantrel");
    EXPECT_EQ(info->Password, r.want_password);
    EXPECT_EQ(info->Raw, r.text);
  }
}

TEST(VantrelInfo, UserIsAlwaysVantrel) {
  VantrelInfo info;
  info.User = "root";
  // Parse overwrites a User set beforehand, so the struct's User never carries the parsed "user:"
  // line.
  ASSERT_TRUE(info.Parse("user: root\npassword: p").has_value());
  EXPECT_EQ(info.User, "vantrel");
}

}  // namespace
}  // namespace creator::vantrel_info
