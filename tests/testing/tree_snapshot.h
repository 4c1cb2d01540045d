#pragma once
// What a directory tree holds, for comparing two trees in one assertion:
// every entry below `root` by its path relative to it, as "<mode> <content>"
// for a file, "<mode> dir" for a directory and "link <target>" for a
// symbolic link (modes in four octal digits).
//
//   EXPECT_EQ(tests::testing::TreeSnapshot(copy), tests::testing::TreeSnapshot(original));

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "kit/fsx/fsx.h"

namespace tests::testing {

inline std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) {
      out[rel] = "?";
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string(mode) + " dir";
    } else {
      out[rel] = std::string(mode) + " " + kit::fsx::ReadFile(e.path()).value_or("?");
    }
  }
  return out;
}

}  // namespace tests::testing
