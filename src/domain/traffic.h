// The traffic history of the tunnels: the bytes each node's PPP interface received and sent,
// summed into time slots of three sizes, each size kept for a span of its own. Slots are
// aligned to the Unix epoch (UTC), so every 5-minute slot lies inside one hourly and one daily
// slot. Also the ranges the API answers and the read models it answers with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// One size of slot and how long its slots are kept. `id` names the tier in the store's keys:
// part of the file format, never to be changed.
struct TrafficTier {
  char id;
  std::int64_t slot_seconds;
  std::int64_t keep_seconds;
};

inline constexpr TrafficTier kTraffic5Min{'m', 300, 48 * 3600};
inline constexpr TrafficTier kTrafficHourly{'h', 3600, 90 * 86400};
inline constexpr TrafficTier kTrafficDaily{'d', 86400, 730 * 86400};
inline constexpr std::array<TrafficTier, 3> kTrafficTiers = {kTraffic5Min, kTrafficHourly,
                                                             kTrafficDaily};

// The start of the slot of `tier` that holds the instant `unix_seconds`.
std::int64_t TrafficSlotStart(const TrafficTier& tier, std::int64_t unix_seconds);

// A span the API answers ("1h", "24h", "7d", "90d", "2y") and the tier it reads: the finest one
// that still keeps the whole span.
struct TrafficRange {
  std::string_view name;
  std::int64_t seconds;
  TrafficTier tier;
};
inline constexpr std::array<TrafficRange, 5> kTrafficRanges = {{
    {"1h", 3600, kTraffic5Min},
    {"24h", 86400, kTraffic5Min},
    {"7d", 7 * 86400, kTrafficHourly},
    {"90d", 90 * 86400, kTrafficHourly},
    {"2y", 730 * 86400, kTrafficDaily},
}};
// The range named `name` exactly, or null.
const TrafficRange* FindTrafficRange(std::string_view name);

// The slots a range covers at `now`: from the start of the oldest slot to the end of the slot
// holding `now`, range.seconds / slot_seconds slots in all (the newest one still filling).
struct TrafficWindow {
  std::int64_t from = 0;  // unix seconds, inclusive
  std::int64_t to = 0;    // unix seconds, exclusive
};
TrafficWindow TrafficWindowAt(const TrafficRange& range, const base::Time& now);

// The bytes of one slot.
struct TrafficPoint {
  base::Time At;  // the slot's start
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  static const base::json::Fields<TrafficPoint>& JsonFields();
};

// One node's history over a range: the slots that hold a sample, oldest first (a slot without
// one is missing: the tunnel was down or not sampled), and their sums.
struct NodeTraffic {
  std::string NodeID;
  std::string Range;
  std::int64_t StepSeconds = 0;
  base::Time From;
  base::Time To;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::vector<TrafficPoint> Points;
  static const base::json::Fields<NodeTraffic>& JsonFields();
};

// One of the busiest tunnels over a range.
struct TrafficTopEntry {
  std::string NodeID;
  std::string Code;
  std::string DisplayName;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t TotalBytes = 0;
  static const base::json::Fields<TrafficTopEntry>& JsonFields();
};

// The busiest tunnels over a range, most bytes first.
struct TrafficTop {
  std::string Range;
  base::Time From;
  base::Time To;
  std::vector<TrafficTopEntry> Nodes;
  static const base::json::Fields<TrafficTop>& JsonFields();
};

}  // namespace domain
