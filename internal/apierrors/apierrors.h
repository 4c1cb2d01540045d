#pragma once
// The program's API error codes and the six constructors every package uses to
// make an error meant for an HTTP client. The result is an ApiStatus and
// converts to kit::gerr::Error directly:
//
//   if (!found) return kit::gerr::Fail(apierrors::NewErrorNotFound("no such run"));
//
// Wrapping such an error (Error::Wrap) makes it a plain error again, which the
// HTTP boundary answers with 500.

#include <memory>
#include <string>

#include "kit/gerr/api_status.h"
#include "kit/gerr/builder.h"

namespace internal::apierrors {

extern const kit::gerr::Code ErrInvalidArgument;     // 100000
extern const kit::gerr::Code ErrFailedPrecondition;  // 100001
extern const kit::gerr::Code ErrOutOfRange;          // 100002
extern const kit::gerr::Code ErrUnauthenticated;     // 100003
extern const kit::gerr::Code ErrPermissionDenied;    // 100004
extern const kit::gerr::Code ErrNotFound;            // 100005
extern const kit::gerr::Code ErrAborted;             // 100006
extern const kit::gerr::Code ErrAlreadyExists;       // 100007
extern const kit::gerr::Code ErrResourceExhausted;   // 100008
extern const kit::gerr::Code ErrDataLoss;            // 100009
extern const kit::gerr::Code ErrUnknown;             // 100010
extern const kit::gerr::Code ErrInternal;            // 100011
extern const kit::gerr::Code ErrNotImplemented;      // 100012
extern const kit::gerr::Code ErrUnavailable;         // 100013
extern const kit::gerr::Code ErrDeadlineExceeded;    // 100014

using ApiError = std::shared_ptr<const kit::gerr::ApiStatus>;

ApiError NewErrorInvalidArgument(std::string message);     // 400
ApiError NewErrorFailedPreCondition(std::string message);  // 400
ApiError NewErrorNotFound(std::string message);            // 404
ApiError NewErrorAborted(std::string message);             // 409
ApiError NewErrorAlreadyExists(std::string message);       // 409
ApiError NewErrorInternal(std::string message);            // 500

}  // namespace internal::apierrors
