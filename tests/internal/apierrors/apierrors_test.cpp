/*
 * Checks the API error constructors and the code table. Each constructor gives an HTTP status, a
 * numeric code and name, an error text of the form "[code]NAME: message" and a JSON body. An
 * ApiError returned through a gerr result is recovered as the same object by ToApiError. The
 * fifteen codes run from 100000 to 100014 in the listed order.
 */
#include "internal/apierrors/apierrors.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit/gerr/error.h"

namespace internal::apierrors {
namespace {

TEST(ApiErrorsTest, ConstructorsGiveStatusCodeTextAndBody) {
  struct Case {
    std::function<ApiError(std::string)> make;
    int status;
    int code;
    const char* name;
  } cases[] = {
      {NewErrorInvalidArgument, 400, 100000, "ERR_INVALID_ARGUMENT"},
      {NewErrorFailedPreCondition, 400, 100001, "ERR_FAILED_PRECONDITION"},
      {NewErrorNotFound, 404, 100005, "ERR_NOT_FOUND"},
      {NewErrorAborted, 409, 100006, "ERR_ABORTED"},
      {NewErrorAlreadyExists, 409, 100007, "ERR_ALREADY_EXISTS"},
      {NewErrorInternal, 500, 100011, "ERR_INTERNAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiError err = c.make("x");
    EXPECT_EQ(err->Status(), c.status);
    // For example, NewErrorNotFound("x") gives "[100005]ERR_NOT_FOUND: x".
    EXPECT_EQ(err->Error(), "[" + std::to_string(c.code) + "]" + c.name + ": x");
    // The body holds code, codeExplain, error and data in that order, with data null for every
    // constructor here.
    EXPECT_EQ(err->Data().dump(), "{\"code\":" + std::to_string(c.code) + ",\"codeExplain\":\"" + c.name +
                                      "\",\"error\":\"x\",\"data\":null}");
  }
}

TEST(ApiErrorsTest, UsableAsErrorAndRecoveredAtTheBoundary) {
  auto fails = []() -> kit::gerr::Result<int> { return kit::gerr::Fail(NewErrorNotFound("no run")); };
  auto result = fails();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "[100005]ERR_NOT_FOUND: no run");
  auto api = kit::gerr::ToApiError(result.error());
  EXPECT_EQ(api->Status(), 404);
  // The same object, compared as a pointer: no copy is made on the way through the result.
  EXPECT_EQ(api, result.error().AsApiStatus());
}

TEST(ApiErrorsTest, AllFifteenCodes) {
  const kit::gerr::Code* codes[] = {
      &ErrInvalidArgument,   &ErrFailedPrecondition, &ErrOutOfRange,       &ErrUnauthenticated,
      &ErrPermissionDenied,  &ErrNotFound,           &ErrAborted,          &ErrAlreadyExists,
      &ErrResourceExhausted, &ErrDataLoss,           &ErrUnknown,          &ErrInternal,
      &ErrNotImplemented,    &ErrUnavailable,        &ErrDeadlineExceeded,
  };
  const char* names[] = {
      "ERR_INVALID_ARGUMENT",   "ERR_FAILED_PRECONDITION", "ERR_OUT_OF_RANGE",      "ERR_UNAUTHENTICATED",
      "ERR_PERMISSION_DENIED",  "ERR_NOT_FOUND",           "ERR_ABORTED",           "ERR_ALREADY_EXISTS",
      "ERR_RESOURCE_EXHAUSTED", "ERR_DATA_LOSS",           "ERR_UNKNOWN",           "ERR_INTERNAL",
      "ERR_NOT_IMPLEMENTED",    "ERR_UNAVAILABLE",         "ERR_DEADLINE_EXCEEDED",
  };
  // Each code is 100000 plus its position, so ErrInternal at index 11 is 100011, as the
  // constructors above give.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(codes[i]->code, 100000 + i);
    EXPECT_EQ(codes[i]->error, names[i]);
  }
}

}  // namespace
}  // namespace internal::apierrors
