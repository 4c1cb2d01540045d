/*
 * Makes each shared repository error once, on first use, as a function-local static, so every call
 * returns the same object and identity checks with Is hold. ErrorOfCode turns a reply code into
 * one of these or into null.
 */
#include "internal/cmdb/errors.h"

#include "internal/apierrors/apierrors.h"

namespace internal::cmdb {

using internal::apierrors::NewErrorAlreadyExists;
using internal::apierrors::NewErrorNotFound;

const kit::gerr::Error& RelationNotFound() {
  static const kit::gerr::Error e(NewErrorNotFound("RelationNotFound"));
  return e;
}
const kit::gerr::Error& PackageNotFound() {
  static const kit::gerr::Error e(NewErrorNotFound("PackageNotFound"));
  return e;
}
const kit::gerr::Error& InstanceNotFound() {
  static const kit::gerr::Error e(NewErrorNotFound("InstanceNotFound"));
  return e;
}
const kit::gerr::Error& InstanceAlreadyExists() {
  static const kit::gerr::Error e(NewErrorAlreadyExists("InstanceAlreadyExists"));
  return e;
}
const kit::gerr::Error& RelationAlreadyExists() {
  static const kit::gerr::Error e(NewErrorAlreadyExists("RelationAlreadyExists"));
  return e;
}

// Built from a plain message, so it carries neither the not-found nor the already-exists kind of
// the five above.
const kit::gerr::Error& NotFoundInstance() {
  static const kit::gerr::Error e("not found instance");
  return e;
}

// Returns the address of the static, never a copy, so the caller can compare it by identity.
const kit::gerr::Error* ErrorOfCode(int64_t code) {
  switch (code) {
    case 130308: return &RelationNotFound();
    case 130357: return &PackageNotFound();
    case 133116: return &InstanceNotFound();
    case 133126: return &InstanceAlreadyExists();
    case 133136: return &RelationAlreadyExists();
    default: return nullptr;
  }
}

}  // namespace internal::cmdb
