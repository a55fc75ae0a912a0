// Failed token attempts per address: the twentieth within a minute holds the address off for a
// minute, failures spread wider than the window never do, addresses do not share a count, and a
// flood of addresses is remembered within the bound.
#include "usecase/token/failure_limiter.h"

#include <gtest/gtest.h>

#include "support/store_env.h"

namespace usecase::token {
namespace {

using namespace std::chrono_literals;

TEST(FailureLimiterTest, TheTwentiethFailureInAMinuteHoldsTheAddressOffForAMinute) {
  FailureLimiter limiter;
  const base::Time t0 = testsupport::TestNow();
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(limiter.Fail("192.0.2.7", t0.Add(i * 1s))) << i;
    EXPECT_EQ(limiter.HeldOff("192.0.2.7", t0.Add(i * 1s)), std::nullopt) << i;
  }
  EXPECT_TRUE(limiter.Fail("192.0.2.7", t0.Add(19s)));
  EXPECT_EQ(limiter.HeldOff("192.0.2.7", t0.Add(19s)), 60s);
  EXPECT_EQ(limiter.HeldOff("192.0.2.7", t0.Add(78s)), 1s);
  EXPECT_FALSE(limiter.Fail("192.0.2.7", t0.Add(30s)));  // held off: nothing more to count
  EXPECT_EQ(limiter.HeldOff("192.0.2.8", t0.Add(30s)), std::nullopt);
  // Over, and the address starts afresh: one failure is not twenty.
  EXPECT_EQ(limiter.HeldOff("192.0.2.7", t0.Add(79s)), std::nullopt);
  EXPECT_FALSE(limiter.Fail("192.0.2.7", t0.Add(80s)));
  EXPECT_EQ(limiter.HeldOff("192.0.2.7", t0.Add(80s)), std::nullopt);
}

TEST(FailureLimiterTest, FailuresSpreadWiderThanTheWindowNeverHoldOff) {
  FailureLimiter limiter;
  const base::Time t0 = testsupport::TestNow();
  // One every 3.2 s: twenty span 60.8 s, so never twenty within one minute.
  for (int i = 0; i < 100; ++i) {
    const base::Time at = t0.Add(i * 3200ms);
    EXPECT_FALSE(limiter.Fail("192.0.2.7", at)) << i;
    EXPECT_EQ(limiter.HeldOff("192.0.2.7", at), std::nullopt) << i;
  }
  // Then twenty in a quick row do.
  bool held = false;
  for (int i = 0; i < 20; ++i) held = limiter.Fail("192.0.2.7", t0.Add(400s + i * 10ms));
  EXPECT_TRUE(held);
}

TEST(FailureLimiterTest, AFloodOfAddressesStaysWithinTheBound) {
  FailureLimiter limiter({.max_failures = 3, .max_addresses = 100});
  const base::Time t0 = testsupport::TestNow();
  for (int i = 0; i < 3; ++i) limiter.Fail("198.51.100.1", t0);
  ASSERT_TRUE(limiter.HeldOff("198.51.100.1", t0));
  for (int i = 0; i < 5000; ++i) {
    limiter.Fail("2001:db8::" + std::to_string(i), t0.Add(i * 1ms));
    ASSERT_LE(limiter.Remembered(), 100u) << i;
  }
  // Past the window the old ones are forgotten first, not the newest.
  limiter.Fail("203.0.113.1", t0.Add(2min));
  limiter.Fail("203.0.113.1", t0.Add(2min));
  EXPECT_LE(limiter.Remembered(), 100u);
  EXPECT_TRUE(limiter.Fail("203.0.113.1", t0.Add(2min)));
}

}  // namespace
}  // namespace usecase::token
