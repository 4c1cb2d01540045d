#pragma once
// The five repository reply codes the system understands, each mapped to one
// shared error value made once per process. Callers recognise them by
// identity: `err.Is(InstanceAlreadyExists())`.

#include <cstdint>

#include "kit/gerr/error.h"

namespace internal::cmdb {

const kit::gerr::Error& RelationNotFound();       // 130308, not found
const kit::gerr::Error& PackageNotFound();        // 130357, not found
const kit::gerr::Error& InstanceNotFound();       // 133116, not found
const kit::gerr::Error& InstanceAlreadyExists();  // 133126, already exists
const kit::gerr::Error& RelationAlreadyExists();  // 133136, already exists

// "not found instance": ListInstanceOne's search found nothing. A plain
// error (not an API error), shared so that callers can tell "nothing there"
// from a failed search.
const kit::gerr::Error& NotFoundInstance();

// The shared error of a reply code; null for every other code.
const kit::gerr::Error* ErrorOfCode(int64_t code);

}  // namespace internal::cmdb
