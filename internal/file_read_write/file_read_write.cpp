/*
 * Hands whole-file reads to kit::fsx::ReadFile, returning its content or error as they come.
 */
#include "internal/file_read_write/file_read_write.h"

#include "kit/fsx/fsx.h"

namespace internal::file_read_write {

kit::gerr::Result<std::string> FileReader::Read(const std::string& path) const { return kit::fsx::ReadFile(path); }

}  // namespace internal::file_read_write
