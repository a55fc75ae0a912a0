/*
 * Checks error chains and the Result type that carries them: wrapping puts a prefix before the
 * text and keeps the cause reachable, while matching goes by a sentinel's identity and not by its
 * text. Two small helpers give the Result test a chain that an error leaves early.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error kSentinel("repository: not found");

TEST(ErrorTest, WrapPrintsPrefixAndCause) {
  Error e = Wrap("open storage", Wrap("migrate", Error("bucket missing")));
  EXPECT_EQ(e.Text(), "open storage: migrate: bucket missing");
  EXPECT_EQ(e.Message(), "open storage");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "migrate: bucket missing");
}

TEST(ErrorTest, SentinelIdentitySurvivesAnyDepthButNotEqualText) {
  // A copy still matches the sentinel, and so does the chain after 50 wraps around it.
  Error wrapped = kSentinel;
  for (int i = 0; i < 50; ++i) wrapped = Wrap("layer " + std::to_string(i), wrapped);
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_NE(wrapped.Find(kSentinel), nullptr);
  // Same text, other identity: never matches.
  Error lookalike("repository: not found");
  EXPECT_FALSE(Is(lookalike, kSentinel));
  EXPECT_FALSE(Is(Wrap("x", lookalike), kSentinel));
  EXPECT_FALSE(Is(kSentinel, lookalike));
}

Result<int> half(int n) {
  if (n % 2 != 0) return Fail("odd number " + std::to_string(n));
  return n / 2;
}

Result<int> quarter(int n) {
  ASSIGN_OR_RETURN(int h, half(n));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(ResultTest, CarriesValueOrError) {
  auto ok = quarter(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  // half(6) gives 3 and half(3) then fails, so the error names 3, the value the second step
  // refused, and not 6.
  auto bad = quarter(6);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd number 3");
  Status st = Fail(Wrap("outer", kSentinel));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kSentinel));
}

}  // namespace
}  // namespace base
