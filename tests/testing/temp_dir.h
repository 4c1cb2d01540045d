#pragma once
// A fresh directory under the system temp dir for one test, removed with
// everything in it when the object goes. Unique per object, so tests running
// in parallel never share one.
//
//   tests::testing::TempDir dir;
//   std::string file = dir.Write("group/deps.yaml", "- {name: a, version: 1}\n");

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/fsx/fsx.h"

namespace tests::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "merix_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative, not touched.
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `text` (mode 0644) to path()/relative, creating the directories on
  // the way, and returns the file's path.
  std::string Write(const std::string& relative, const std::string& text) const {
    std::string file = File(relative);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    if (!kit::fsx::WriteFileAtomic(file, text, 0644)) std::abort();
    return file;
  }

 private:
  std::string path_;
};

}  // namespace tests::testing
