#pragma once
// A fresh directory for one test, removed with its contents afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/fsx/fsx.h"

namespace internal::deliver::deploy::worker::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "worker_model_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to path()/relative, creating the directories on the way.
  std::string Write(const std::string& relative, const std::string& text) const {
    std::string file = path_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    (void)kit::fsx::WriteFileAtomic(file, text, 0644);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace internal::deliver::deploy::worker::testing
