/*
 * Checks the Edition value: it starts as plenar with no features, assignment replaces it wholesale
 * (even with an empty edition name), and FeatureEnabled is true only for a feature that is present
 * and set to true.
 */
#include "internal/edition/edition.h"

#include <gtest/gtest.h>

namespace internal::edition {
namespace {

TEST(EditionTest, StartsAsPlenarAndIsReplacedUnconditionally) {
  Edition edition;
  EXPECT_EQ(edition.CurrentEdition, "plenar");
  edition = Edition{.CurrentEdition = std::string(kKavro), .CurrentFeatures = {}};
  EXPECT_EQ(edition.CurrentEdition, "kavro");
  edition = Edition{.CurrentEdition = "", .CurrentFeatures = {}};  // configuration without `edition`
  EXPECT_EQ(edition.CurrentEdition, "");
}

TEST(EditionTest, FeaturesStartOffAndAbsentMeansOff) {
  Edition edition;
  EXPECT_TRUE(edition.CurrentFeatures.empty());
  EXPECT_FALSE(edition.FeatureEnabled(kFeatureVersionDependencies));
  edition.CurrentFeatures = {{"version_dependencies", true}, {"other", false}};
  EXPECT_TRUE(edition.FeatureEnabled(kFeatureVersionDependencies));
  EXPECT_FALSE(edition.FeatureEnabled("other"));
  // A name that is not in the map counts as off, the same as one mapped to false.
  EXPECT_FALSE(edition.FeatureEnabled("missing"));
  edition.CurrentFeatures = {};
  EXPECT_FALSE(edition.FeatureEnabled(kFeatureVersionDependencies));
}

}  // namespace
}  // namespace internal::edition
