// From counter readings to slot bytes: growth, the interface coming back (lower counters, or
// another interface), readings too far apart, and the spread over slots that sums exactly.
#include "usecase/traffic/counters.h"

#include <gtest/gtest.h>

#include <limits>

namespace usecase::traffic {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const base::Time kT0 = base::Time::FromUnix(1773187440);  // 2026-03-11T00:04:00Z

CounterReading at(std::string iface, std::uint64_t rx, std::uint64_t tx, std::int64_t secs) {
  return {
      .interface = std::move(iface), .rx_bytes = rx, .tx_bytes = tx, .at = kT0.Add(seconds(secs))};
}

TEST(DeltaBetweenTest, Cases) {
  struct Case {
    const char* name;
    CounterReading before, now;
    bool some;
    std::uint64_t rx, tx;
  } cases[] = {
      {"growth", at("ppp0", 1000, 50, 0), at("ppp0", 4000, 80, 60), true, 3000, 30},
      {"nothing carried", at("ppp0", 1000, 50, 0), at("ppp0", 1000, 50, 60), true, 0, 0},
      {"interface came back: the new counters", at("ppp0", 9000, 900, 0), at("ppp0", 700, 70, 60),
       true, 700, 70},
      {"one counter lower is a reset of both", at("ppp0", 9000, 10, 0), at("ppp0", 100, 900, 60),
       true, 100, 900},
      {"another interface: its own counters", at("ppp0", 9000, 900, 0), at("ppp3", 12000, 40, 60),
       true, 12000, 40},
      {"not later", at("ppp0", 1, 1, 60), at("ppp0", 5, 5, 60), false, 0, 0},
      {"earlier", at("ppp0", 1, 1, 60), at("ppp0", 5, 5, 0), false, 0, 0},
      {"an hour is still close enough", at("ppp0", 1, 1, 0), at("ppp0", 5, 5, 3600), true, 4, 4},
      {"past the gap", at("ppp0", 1, 1, 0), at("ppp0", 5, 5, 3601), false, 0, 0},
  };
  for (const Case& c : cases) {
    auto d = DeltaBetween(c.before, c.now, hours(1));
    ASSERT_EQ(d.has_value(), c.some) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->rx_bytes, c.rx) << c.name;
    EXPECT_EQ(d->tx_bytes, c.tx) << c.name;
    EXPECT_EQ(d->from, c.before.at) << c.name;
    EXPECT_EQ(d->to, c.now.at) << c.name;
  }
}

std::string pieces(const std::vector<SlotBytes>& out) {
  std::string s;
  for (const SlotBytes& p : out) {
    s += std::to_string(p.slot_start - 1773187200) + ":" + std::to_string(p.rx_bytes) + "/" +
         std::to_string(p.tx_bytes) + " ";
  }
  return s;
}

TEST(SpreadOverSlotsTest, Cases) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::int64_t from, to;  // seconds after 00:04:00
    std::uint64_t rx, tx;
    const char* want;  // slot start after 00:00:00 : rx/tx
  } cases[] = {
      {"inside one slot", 0, 60, 600, 6, "0:600/6 "},
      {"across a boundary, by time", 0, 120, 1200, 200, "0:600/100 300:600/100 "},
      {"ending on a boundary", 0, 60, 10, 10, "0:10/10 "},
      {"starting on a boundary", 60, 120, 10, 10, "300:10/10 "},
      {"over several slots", 0, 720, 720, 0, "0:60/0 300:300/0 600:300/0 900:60/0 "},
      {"rounding left to the last", 0, 120, 3, 1, "0:1/0 300:2/1 "},
      {"no overflow", 0, 120, kMax, kMax,
       "0:9223372036854775807/9223372036854775807 300:9223372036854775808/9223372036854775808 "},
      {"nothing for no time", 60, 60, 5, 5, ""},
  };
  for (const Case& c : cases) {
    TrafficDelta d{.from = kT0.Add(seconds(c.from)),
                   .to = kT0.Add(seconds(c.to)),
                   .rx_bytes = c.rx,
                   .tx_bytes = c.tx};
    EXPECT_EQ(pieces(SpreadOverSlots(d, 300)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace usecase::traffic
