// From two readings of a tunnel's interface counters to the bytes it carried in between, and
// from those bytes to the time slots they fall into.
//
// The kernel's counters only grow while the interface lives. Lower figures than the last
// reading, or another interface than before, mean the interface came back (the tunnel
// reconnected, or the host rebooted) after the earlier reading: the new counters are then
// the bytes since it came back, and what it carried between the earlier reading and its end
// is lost. No figure is ever negative, and no byte is counted twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace usecase::traffic {

// One reading of a node's interface.
struct CounterReading {
  std::string interface;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  base::Time at;
};

// The bytes carried between two instants.
struct TrafficDelta {
  base::Time from;
  base::Time to;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// What `now` adds to `before`; nothing when `now` is not later, or later by more than
// `max_gap` (bytes whose time cannot be told closely enough are not placed in the history).
std::optional<TrafficDelta> DeltaBetween(const CounterReading& before, const CounterReading& now,
                                         std::chrono::nanoseconds max_gap);

// The bytes of one slot.
struct SlotBytes {
  std::int64_t slot_start = 0;  // unix seconds
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// `delta` over the slots of `slot_seconds` it spans, in proportion to the time it spent in
// each, oldest first; the pieces sum to the delta exactly. A delta ending on a slot boundary
// puts nothing into the slot that starts there.
std::vector<SlotBytes> SpreadOverSlots(const TrafficDelta& delta, std::int64_t slot_seconds);

}  // namespace usecase::traffic
