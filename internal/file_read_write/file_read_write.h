#pragma once
// A whole-file reader that tests can replace with their own.

#include <string>

#include "kit/gerr/error.h"

namespace internal::file_read_write {

class IFileReader {
 public:
  virtual ~IFileReader() = default;
  // The file's whole content; a missing or unreadable file is an error.
  virtual kit::gerr::Result<std::string> Read(const std::string& path) const = 0;
};

// Reads from the file system. Stateless; safe for concurrent use.
class FileReader final : public IFileReader {
 public:
  kit::gerr::Result<std::string> Read(const std::string& path) const override;
};

}  // namespace internal::file_read_write
