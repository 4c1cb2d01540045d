// The request reader's fuzz target on its seed corpus, in the builds that do
// not fuzz: the target keeps building with the readers, and every seed reads
// alike wherever it is cut in two (the target itself aborts on a difference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/fsx/fsx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(RequestReaderFuzzTest, EverySeedReadsAlikeWhereverItIsCut) {
  const char* source = std::getenv("MERIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "MERIX_SOURCE_DIR names the source tree (set by ctest)";
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(fs::path(source) / "tests/kit/http/fuzz/corpus")) seeds.push_back(e);
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 12u);
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    auto bytes = kit::fsx::ReadFile(seed.string());
    ASSERT_TRUE(bytes);
    ASSERT_GE(bytes->size(), 2u) << "a seed starts with the two bytes that choose the cut";
    // The first two bytes choose the cut: each cut in turn.
    std::string input = *bytes;
    for (size_t cut = 0; cut <= input.size() - 2; ++cut) {
      input[0] = static_cast<char>(cut & 0xff);
      input[1] = static_cast<char>(cut >> 8);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace
