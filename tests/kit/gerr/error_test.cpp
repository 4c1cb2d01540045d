/*
 * Tests gerr's Error and Result: Wrap prefixes a cause's text and keeps matching it through Is,
 * OfKind gives an error its own text while matching a kind, and Result holds either a value or an
 * Error made by Fail.
 */
#include "kit/gerr/error.h"

#include <gtest/gtest.h>

namespace kit::gerr {
namespace {

TEST(ErrorTest, WrapPrefixesTextAndKeepsIdentityOfCause) {
  const Error sentinel("not found");
  const Error wrapped = Error::Wrap("search failed", sentinel);
  EXPECT_EQ(wrapped.Text(), "search failed: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Is compares which error object was made, so an equal text is not enough.
  EXPECT_FALSE(Error("not found").Is(sentinel)) << "identity, not text";
  EXPECT_FALSE(sentinel.Is(wrapped));
}

TEST(ErrorTest, AnErrorOfAKindKeepsItsOwnTextAndIsThatKind) {
  const Error kind("host key unknown");
  const Error one = Error::OfKind("ssh: host key of 10.0.0.1:22 is unknown", kind);
  EXPECT_EQ(one.Text(), "ssh: host key of 10.0.0.1:22 is unknown");
  EXPECT_TRUE(one.Is(kind));
  EXPECT_TRUE(Error::Wrap("ready", one).Is(kind));
  // A kind with the same text but made separately does not match.
  EXPECT_FALSE(Error::OfKind("x", Error("host key unknown")).Is(kind));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // Fail converts to a Result holding its error, so the lambda can return it or a plain int.
    if (x % 2) return Fail("odd");
    return x / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace kit::gerr
