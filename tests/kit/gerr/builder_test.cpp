/*
 * Tests the gerr builder: each Status call starts a builder, Message, Messagef, Data and Extra set
 * its parts, and Build gives an API error whose Status, Error text and Data body are checked. It
 * also tests ToApiError's mapping of other errors to an unknown 500 and DataText's handling of
 * bytes that are not UTF-8.
 */
#include "kit/gerr/builder.h"

#include <gtest/gtest.h>

#include <set>

namespace kit::gerr {
namespace {

TEST(BuilderTest, TextAndNormalBody) {
  // The text is "[code]name: message", and the HTTP status comes from the Status function, not
  // from the code.
  auto err = StatusNotFound(NewCode(100005, "ERR_NOT_FOUND")).Message("x").Build();
  EXPECT_EQ(err->Status(), 404);
  EXPECT_EQ(err->Error(), "[100005]ERR_NOT_FOUND: x");
  // Without extras the body has four keys in this fixed order.
  EXPECT_EQ(err->Data().dump(), R"({"code":100005,"codeExplain":"ERR_NOT_FOUND","error":"x","data":null})");
}

TEST(BuilderTest, EmptyMessageKeepsColonAndBlank) {
  auto err = StatusBadRequest(NewCode(100000, "ERR_INVALID_ARGUMENT")).Build();
  EXPECT_EQ(err->Error(), "[100000]ERR_INVALID_ARGUMENT: ");
  EXPECT_EQ(err->Data()["error"], "");
}

TEST(BuilderTest, MessagefAndDataLastCallWins) {
  auto err =
      StatusConflict(NewCode(7, "E")).Message("first").Messagef("host {} port {}", "h", 22).Data({{"k", 1}}).Build();
  EXPECT_EQ(err->Error(), "[7]E: host h port 22");
  EXPECT_EQ(err->Data().dump(), R"({"code":7,"codeExplain":"E","error":"host h port 22","data":{"k":1}})");
}

// Once Extra is used, the body's keys are sorted, "error" holds the code's name and "message" the
// message, and an extra named like a standard key replaces it, the last value winning, so code
// ends as 7.
TEST(BuilderTest, ExtraGivesSortedMapShapeAndOverridesStandardKeys) {
  auto err = StatusBadRequest(NewCode(100000, "ERR_INVALID_ARGUMENT"))
                 .Message("m")
                 .Extra("zeta", "z")
                 .Extra("code", 1)
                 .Extra("code", 7)
                 .Extra("Alpha", true)
                 .Build();
  EXPECT_EQ(err->Error(), "[100000]ERR_INVALID_ARGUMENT: m") << "extras never change the text";
  EXPECT_EQ(err->Data().dump(),
            R"({"Alpha":true,"code":7,"data":null,"error":"ERR_INVALID_ARGUMENT","message":"m","zeta":"z"})");
}

// Changes made to the first builder must not show in a second builder made from the same Status
// and code.
TEST(BuilderTest, EachStatusCallGivesAFreshBuilder) {
  const Code code = NewCode(1, "E");
  auto first = StatusGone(code);
  first.Message("changed").Extra("k", 1);
  auto second = StatusGone(code).Build();
  EXPECT_EQ(second->Error(), "[1]E: ");
  EXPECT_EQ(second->Data().dump(), R"({"code":1,"codeExplain":"E","error":"","data":null})");
}

// 19 statuses from 400 to 418, 8 single ones, 9 from 500 to 508, and 510 and 511 make 38.
TEST(BuilderTest, ExactlyTheThirtyEightStatuses) {
  std::set<int> got;
  for (const Status& s : AllStatuses()) got.insert(s.HttpStatus());
  std::set<int> want;
  for (int s = 400; s <= 418; ++s) want.insert(s);
  for (int s : {422, 423, 424, 426, 428, 429, 431, 451}) want.insert(s);
  for (int s = 500; s <= 508; ++s) want.insert(s);
  want.insert({510, 511});
  EXPECT_EQ(AllStatuses().size(), 38u);
  EXPECT_EQ(got, want);
  for (const Status& s : AllStatuses()) EXPECT_EQ(s(NewCode(1, "E")).Build()->Status(), s.HttpStatus());
}

TEST(ToApiErrorTest, ApiStatusValueIsReturnedUnchanged) {
  auto status = StatusNotFound(NewCode(100005, "ERR_NOT_FOUND")).Message("x").Build();
  // An error built as an API status comes back as the same value.
  EXPECT_EQ(ToApiError(Error(status)), status);
}

// Wrapping hides the API status: the wrapped error becomes a 500 whose message is the whole
// wrapped text.
TEST(ToApiErrorTest, PlainAndWrappedErrorsBecomeUnknown500) {
  auto status = StatusNotFound(NewCode(100005, "ERR_NOT_FOUND")).Message("x").Build();
  struct Case {
    const char* name;
    Error err;
    const char* text;
    const char* body;
  } cases[] = {
      {"plain", Error("x"), "[500]ERR_UNKNOWN_ERROR: x",
       R"({"code":500,"codeExplain":"ERR_UNKNOWN_ERROR","error":"x","data":null})"},
      {"wrapped api status", Error::Wrap("load", Error(status)),
       "[500]ERR_UNKNOWN_ERROR: load: [100005]ERR_NOT_FOUND: x",
       R"({"code":500,"codeExplain":"ERR_UNKNOWN_ERROR","error":"load: [100005]ERR_NOT_FOUND: x","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = ToApiError(c.err);
    EXPECT_EQ(api->Status(), 500);
    EXPECT_EQ(api->Error(), c.text);
    EXPECT_EQ(api->Data().dump(), c.body);
  }
}

// The 0xff byte cannot be encoded as UTF-8 in the body; DataText replaces it instead of throwing.
TEST(DataTextTest, InvalidUtf8IsReplacedNotThrown) {
  auto api = ToApiError(Error(std::string("bad \xff byte")));
  EXPECT_EQ(DataText(*api),
            "{\"code\":500,\"codeExplain\":\"ERR_UNKNOWN_ERROR\",\"error\":\"bad \xEF\xBF\xBD byte\",\"data\":null}");
}

}  // namespace
}  // namespace kit::gerr
