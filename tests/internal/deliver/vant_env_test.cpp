/*
 * Checks that FillVantEnv fills only the first occurrence of each placeholder with the org number,
 * Grafana password, cluster flag and edition, leaving later copies and plain text untouched, and
 * that NewGrafanaPassword returns eight-character alphanumeric strings.
 */
#include "internal/deliver/vant_env.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace internal::deliver {
namespace {

TEST(VantEnvTest, FillsTheFirstOccurrenceOfEachPlaceholder) {
  const std::string sample =
      "[env]\norg={{org}}\ngrafana_password={{grafana_password}}\ncluster={{is_cluster}}\n"
      "edition={{edition}}\n# again: {{org}} {{edition}}\n";
  EXPECT_EQ(FillVantEnv(sample, {12345, "Ab3dE6gH", true, "kavro"}),
            "[env]\norg=12345\ngrafana_password=Ab3dE6gH\ncluster=true\n"
            "edition=kavro\n# again: {{org}} {{edition}}\n");
  // A second {{is_cluster}} stays literal even after the first is filled, and false is written out
  // as the word false.
  EXPECT_EQ(FillVantEnv("{{is_cluster}} {{is_cluster}}", {0, "", false, ""}), "false {{is_cluster}}");
  EXPECT_EQ(FillVantEnv("no placeholders", {1, "p", true, "plenar"}), "no placeholders");
}

TEST(VantEnvTest, GeneratedPasswordsAreEightAlphanumericsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string password = NewGrafanaPassword();
    EXPECT_TRUE(std::regex_match(password, std::regex("^[A-Za-z0-9]{8}$"))) << password;
    seen.insert(password);
  }
  // Fifty calls must give fifty distinct values; any repeat would shrink the set.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace internal::deliver
