#pragma once
// The one stand-in for the file system of the tests that read whole files
// through IFileReader: files by path in a map, a missing one an error
// ("open PATH: no such file or directory"). The files are set before use;
// reads may then run at once.
//
//   auto reader = std::make_shared<tests::testing::MapReader>();
//   reader->files["/conf/cluster-3.yaml"] = "hosts: 3";

#include <map>
#include <string>
#include <utility>

#include "internal/file_read_write/file_read_write.h"

namespace tests::testing {

class MapReader final : public internal::file_read_write::IFileReader {
 public:
  MapReader() = default;
  explicit MapReader(std::map<std::string, std::string> initial) : files(std::move(initial)) {}

  std::map<std::string, std::string> files;  // path -> content

  kit::gerr::Result<std::string> Read(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return kit::gerr::Fail("open " + path + ": no such file or directory");
    return it->second;
  }
};

}  // namespace tests::testing
