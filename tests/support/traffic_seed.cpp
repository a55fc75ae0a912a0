// traffic_seed: writes a made-up traffic history for the given nodes into the store of a stopped
// vpndeck, for the console's browser tests and the screenshots in docs/: the memory executor
// reports no tunnel counters, so a simulated host records no traffic of its own.
//   traffic_seed <store file> <node id>...
// Each node gets 48 hours of 5-minute slots, 7 days of hourly and 60 days of daily ones up to
// now, each later node busier than the one before, with a daily curve (quiet at night, busiest in
// the afternoon, UTC). The slots are written through the store's own traffic history, as the
// sampler writes them.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"

namespace {

// Bytes received a second by node `i` at `unix_seconds`.
double rateAt(std::size_t i, std::int64_t unix_seconds) {
  const double hour = static_cast<double>(unix_seconds % 86400) / 3600;
  const double day = 0.55 + 0.45 * std::sin((hour - 9) / 24 * 2 * std::numbers::pi);
  // A little unevenness from one 5-minute slot to the next, the same on every run.
  const double x = static_cast<double>(unix_seconds / 300) * 12.9898 + static_cast<double>(i);
  const double uneven = 0.85 + 0.3 * std::abs(std::fmod(std::sin(x) * 43758.5453, 1.0));
  return 60'000.0 * static_cast<double>(i + 1) * day * uneven;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: traffic_seed <store file> <node id>...\n");
    return 2;
  }
  const std::vector<std::string> nodes(argv + 2, argv + argc);
  auto ctx = base::Context::Background();
  auto db = kvstore::DB::Open(ctx, argv[1]);
  if (!db) {
    std::fprintf(stderr, "open store: %s\n", db.error().Text().c_str());
    return 1;
  }
  kvstore::Store store(**db);
  const std::int64_t now = base::SystemClock().Now().UnixSeconds();
  struct Span {
    domain::TrafficTier tier;
    std::int64_t seconds;
  };
  for (const Span& span :
       {Span{domain::kTraffic5Min, 48 * 3600}, Span{domain::kTrafficHourly, 7 * 86400},
        Span{domain::kTrafficDaily, 60 * 86400}}) {
    const std::int64_t step = span.tier.slot_seconds;
    std::vector<repository::TrafficAdd> adds;
    const std::int64_t first = domain::TrafficSlotStart(span.tier, now - span.seconds);
    for (std::int64_t t = first; t <= now; t += step) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The slot's bytes from its 5-minute pieces, as the sampler sums them.
        double rx = 0;
        for (std::int64_t p = t; p < t + step && p <= now; p += 300) rx += rateAt(i, p) * 300;
        adds.push_back({.node_id = nodes[i],
                        .slot_start = t,
                        .rx_bytes = static_cast<std::uint64_t>(rx),
                        .tx_bytes = static_cast<std::uint64_t>(rx * 0.3)});
      }
    }
    auto st = store.Update(
        ctx, [&](repository::Tx& tx) { return tx.TrafficHistory().Add(ctx, span.tier, adds); });
    if (!st) {
      std::fprintf(stderr, "write history: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  if (auto st = (*db)->Close(); !st) {
    std::fprintf(stderr, "close store: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
