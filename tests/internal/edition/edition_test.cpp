#include "internal/edition/edition.h"

#include <gtest/gtest.h>

#include <thread>

namespace internal::edition {
namespace {

// Each test runs in its own process, so the start values are the process's own.
TEST(EditionTest, StartsAsPlenarAndIsReplacedUnconditionally) {
  EXPECT_EQ(CurrentEdition(), "plenar");
  SetCurrentEdition(std::string(kKavro));
  EXPECT_EQ(CurrentEdition(), "kavro");
  SetCurrentEdition("");  // configuration without `edition`
  EXPECT_EQ(CurrentEdition(), "");
}

TEST(EditionTest, FeaturesStartOffAndAbsentMeansOff) {
  EXPECT_TRUE(CurrentFeatures().empty());
  EXPECT_FALSE(FeatureEnabled(kFeatureVersionDependencies));
  SetCurrentFeatures({{"version_dependencies", true}, {"other", false}});
  EXPECT_TRUE(FeatureEnabled(kFeatureVersionDependencies));
  EXPECT_FALSE(FeatureEnabled("other"));
  EXPECT_FALSE(FeatureEnabled("missing"));
  SetCurrentFeatures({});
  EXPECT_FALSE(FeatureEnabled(kFeatureVersionDependencies));
}

TEST(EditionTest, ReadersRunAlongsideAWrite) {
  std::thread writer([] { SetCurrentEdition(std::string(kKavro)); });
  std::thread reader([] {
    for (int i = 0; i < 1000; ++i) {
      std::string e = CurrentEdition();
      ASSERT_TRUE(e == "plenar" || e == "kavro") << e;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(CurrentEdition(), "kavro");
}

}  // namespace
}  // namespace internal::edition
