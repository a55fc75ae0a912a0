#include "usecase/traffic/counters.h"

#include <algorithm>

namespace usecase::traffic {
namespace {

using std::chrono::nanoseconds;
using Wide = unsigned __int128;

constexpr std::int64_t kNanos = 1'000'000'000;

// `total` × part ÷ whole, rounded down, without overflow.
std::uint64_t share(std::uint64_t total, std::int64_t part, std::int64_t whole) {
  return static_cast<std::uint64_t>(static_cast<Wide>(total) * static_cast<Wide>(part) /
                                    static_cast<Wide>(whole));
}

}  // namespace

std::optional<TrafficDelta> DeltaBetween(const CounterReading& before, const CounterReading& now,
                                         nanoseconds max_gap) {
  const nanoseconds gap = now.at.Sub(before.at);
  if (gap <= nanoseconds::zero() || gap > max_gap) return std::nullopt;
  TrafficDelta d{.from = before.at, .to = now.at};
  const bool came_back = now.interface != before.interface || now.rx_bytes < before.rx_bytes ||
                         now.tx_bytes < before.tx_bytes;
  if (came_back) {
    d.rx_bytes = now.rx_bytes;
    d.tx_bytes = now.tx_bytes;
  } else {
    d.rx_bytes = now.rx_bytes - before.rx_bytes;
    d.tx_bytes = now.tx_bytes - before.tx_bytes;
  }
  return d;
}

std::vector<SlotBytes> SpreadOverSlots(const TrafficDelta& delta, std::int64_t slot_seconds) {
  std::vector<SlotBytes> out;
  const std::int64_t from = delta.from.UnixNano();
  const std::int64_t to = delta.to.UnixNano();
  if (to <= from || slot_seconds <= 0) return out;
  const std::int64_t slot = slot_seconds * kNanos;
  const std::int64_t whole = to - from;
  std::int64_t start = from - ((from % slot) + slot) % slot;
  std::uint64_t rx_left = delta.rx_bytes, tx_left = delta.tx_bytes;
  for (; start < to; start += slot) {
    const std::int64_t part = std::min(to, start + slot) - std::max(from, start);
    SlotBytes piece{.slot_start = start / kNanos};
    if (start + slot >= to) {
      // The last piece takes what rounding left over, so the pieces sum exactly.
      piece.rx_bytes = rx_left;
      piece.tx_bytes = tx_left;
    } else {
      piece.rx_bytes = share(delta.rx_bytes, part, whole);
      piece.tx_bytes = share(delta.tx_bytes, part, whole);
    }
    rx_left -= piece.rx_bytes;
    tx_left -= piece.tx_bytes;
    out.push_back(piece);
  }
  return out;
}

}  // namespace usecase::traffic
