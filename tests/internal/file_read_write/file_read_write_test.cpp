/*
 * Checks that FileReader returns a file's exact bytes, an embedded NUL included, and fails for a
 * missing file (naming its path) or a directory. Code that takes an IFileReader works the same
 * with a map-backed reader.
 */
#include "internal/file_read_write/file_read_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "kit/fsx/fsx.h"
#include "tests/testing/map_reader.h"
#include "tests/testing/temp_dir.h"

namespace internal::file_read_write {
namespace {

using tests::testing::MapReader;

// Takes the interface by reference so any reader can be passed; an error becomes the text <error>.
std::string ReadThrough(const IFileReader& reader, const std::string& path) {
  return reader.Read(path).value_or("<error>");
}

TEST(FileReaderTest, ReadsWholeFileAndReportsFailures) {
  tests::testing::TempDir tmp;
  const std::string dir = tmp.path();
  // The length argument keeps the NUL and what follows it.
  const std::string content("line 1\n\0binary\n", 15);
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir + "/f.yaml", content, 0644));

  FileReader reader;
  EXPECT_EQ(*reader.Read(dir + "/f.yaml"), content);
  auto missing = reader.Read(dir + "/missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(dir + "/missing.yaml"), std::string::npos);
  EXPECT_FALSE(reader.Read(dir)) << "a directory is not a file";
}

TEST(FileReaderTest, SubstituteReaderStandsIn) {
  MapReader fake(std::map<std::string, std::string>{{"/conf/cluster-3.yaml", "hosts: 3"}});
  EXPECT_EQ(ReadThrough(fake, "/conf/cluster-3.yaml"), "hosts: 3");
  EXPECT_EQ(ReadThrough(fake, "/conf/cluster-5.yaml"), "<error>");
}

}  // namespace
}  // namespace internal::file_read_write
