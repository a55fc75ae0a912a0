/*
 * Checks Time against its RFC 3339 text in both directions, and its arithmetic in nanoseconds. The
 * format table feeds each expected text back through Parse, so writing and reading must agree on
 * the same instant.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The fraction drops its trailing zeros, so 1'000 ns gives .000001. Nanoseconds count forward from
// the second even before 1970: second -1 plus 999'999'999 is one nanosecond before the epoch.
TEST(TimeTest, FormatTable) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1773187200), "2026-03-11T00:00:00Z"},
      {Time::FromUnix(1773187200, 500'000'000), "2026-03-11T00:00:00.5Z"},
      {Time::FromUnix(1773187200, 123'456'789), "2026-03-11T00:00:00.123456789Z"},
      {Time::FromUnix(1773187200, 1'000), "2026-03-11T00:00:00.000001Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format(), c.want);
    auto back = Time::Parse(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Years beyond four digits are written whole.
  EXPECT_EQ(Time::FromUnix(-62167219200).Format(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(253402300799).Format(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Time::FromUnix(253402300800, 10).Format(), "10000-01-01T00:00:00.00000001Z");
}

TEST(TimeTest, ParsesOffsetsAndRefusesBadText) {
  // The offset is subtracted to reach UTC: 02:30 at +02:30 is 00:00Z, while 23:00 at -01:00 moves
  // on to the next day.
  auto t = Time::Parse("2026-03-11T02:30:00.25+02:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Format(), "2026-03-11T00:00:00.25Z");
  EXPECT_EQ(Time::Parse("2026-03-10T23:00:00-01:00")->Format(), "2026-03-11T00:00:00Z");
  for (const char* bad : {"", "2026-03-11", "2026-03-11T00:00:00", "2026-02-30T00:00:00Z",
                          "2026-03-11T24:00:00Z", "2026-03-11T00:00:00.Z", "2026-03-11T00:00:00Zx",
                          "2026-03-11T00:00:00+0200"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(TimeTest, UnixNanoAndArithmetic) {
  Time t = Time::FromUnixNano(1773187200123456789);
  EXPECT_EQ(t.UnixNano(), 1773187200123456789);
  // Taking away one nanosecond more than the fraction holds must borrow from the seconds, here
  // across midnight.
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-123456790)).Format(), "2026-03-10T23:59:59.999999999Z");
  EXPECT_EQ(t.Sub(Time::FromUnix(1773187200)).count(), 123456789);
  FixedClock clock(t);
  EXPECT_EQ(clock.Now(), t);
}

}  // namespace
}  // namespace base
