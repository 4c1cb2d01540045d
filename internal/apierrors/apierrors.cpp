/*
 * Defines the API error codes and the constructors that build HTTP-facing errors. Each code's
 * number and name live in a constexpr CodeDef. The exported Code globals and every constructor
 * derive from those same definitions, so a constructor's code always matches the matching global.
 * Make joins an HTTP status, a code and a message into a built, shared, immutable ApiStatus. Only
 * six of the fifteen codes have constructors here.
 */
#include "internal/apierrors/apierrors.h"

namespace internal::apierrors {
namespace {

// Constant-initialised, so that an error made during another file's static
// initialisation (a shared sentinel error) never sees an unset code.
struct CodeDef {
  int code;
  const char* name;
};
constexpr CodeDef kInvalidArgument{100000, "ERR_INVALID_ARGUMENT"};
constexpr CodeDef kFailedPrecondition{100001, "ERR_FAILED_PRECONDITION"};
constexpr CodeDef kOutOfRange{100002, "ERR_OUT_OF_RANGE"};
constexpr CodeDef kUnauthenticated{100003, "ERR_UNAUTHENTICATED"};
constexpr CodeDef kPermissionDenied{100004, "ERR_PERMISSION_DENIED"};
constexpr CodeDef kNotFound{100005, "ERR_NOT_FOUND"};
constexpr CodeDef kAborted{100006, "ERR_ABORTED"};
constexpr CodeDef kAlreadyExists{100007, "ERR_ALREADY_EXISTS"};
constexpr CodeDef kResourceExhausted{100008, "ERR_RESOURCE_EXHAUSTED"};
constexpr CodeDef kDataLoss{100009, "ERR_DATA_LOSS"};
constexpr CodeDef kUnknown{100010, "ERR_UNKNOWN"};
constexpr CodeDef kInternal{100011, "ERR_INTERNAL"};
constexpr CodeDef kNotImplemented{100012, "ERR_NOT_IMPLEMENTED"};
constexpr CodeDef kUnavailable{100013, "ERR_UNAVAILABLE"};
constexpr CodeDef kDeadlineExceeded{100014, "ERR_DEADLINE_EXCEEDED"};

// Pairs the number with its name. For example, kNotFound becomes code 100005 named
// "ERR_NOT_FOUND".
kit::gerr::Code ToCode(const CodeDef& def) { return kit::gerr::NewCode(def.code, def.name); }

ApiError Make(const kit::gerr::Status& status, const CodeDef& def, std::string message) {
  // The status value picks the HTTP answer, and the builder attaches code and message in that
  // order before Build produces the shared status.
  return status(ToCode(def)).Message(std::move(message)).Build();
}

}  // namespace

// These globals are set during dynamic initialisation, while Make reads the CodeDefs directly, so
// the constructors never depend on when these globals are set.
const kit::gerr::Code ErrInvalidArgument = ToCode(kInvalidArgument);
const kit::gerr::Code ErrFailedPrecondition = ToCode(kFailedPrecondition);
const kit::gerr::Code ErrOutOfRange = ToCode(kOutOfRange);
const kit::gerr::Code ErrUnauthenticated = ToCode(kUnauthenticated);
const kit::gerr::Code ErrPermissionDenied = ToCode(kPermissionDenied);
const kit::gerr::Code ErrNotFound = ToCode(kNotFound);
const kit::gerr::Code ErrAborted = ToCode(kAborted);
const kit::gerr::Code ErrAlreadyExists = ToCode(kAlreadyExists);
const kit::gerr::Code ErrResourceExhausted = ToCode(kResourceExhausted);
const kit::gerr::Code ErrDataLoss = ToCode(kDataLoss);
const kit::gerr::Code ErrUnknown = ToCode(kUnknown);
const kit::gerr::Code ErrInternal = ToCode(kInternal);
const kit::gerr::Code ErrNotImplemented = ToCode(kNotImplemented);
const kit::gerr::Code ErrUnavailable = ToCode(kUnavailable);
const kit::gerr::Code ErrDeadlineExceeded = ToCode(kDeadlineExceeded);

ApiError NewErrorInvalidArgument(std::string message) {
  // Invalid-argument and failed-precondition errors both answer 400 and differ only in code,
  // 100000 versus 100001.
  return Make(kit::gerr::StatusBadRequest, kInvalidArgument, std::move(message));
}
ApiError NewErrorFailedPreCondition(std::string message) {
  return Make(kit::gerr::StatusBadRequest, kFailedPrecondition, std::move(message));
}
ApiError NewErrorNotFound(std::string message) {
  return Make(kit::gerr::StatusNotFound, kNotFound, std::move(message));
}
// Aborted and AlreadyExists share 409; a client tells them apart by code, 100006 or 100007.
ApiError NewErrorAborted(std::string message) { return Make(kit::gerr::StatusConflict, kAborted, std::move(message)); }
ApiError NewErrorAlreadyExists(std::string message) {
  return Make(kit::gerr::StatusConflict, kAlreadyExists, std::move(message));
}
ApiError NewErrorInternal(std::string message) {
  // The feedback service uses this for gather failures, so they reach the client as 500 with code
  // 100011.
  return Make(kit::gerr::StatusInternalServerError, kInternal, std::move(message));
}

}  // namespace internal::apierrors
