#include "domain/traffic.h"

namespace domain {

using base::json::F;
using base::json::Fields;

std::int64_t TrafficSlotStart(const TrafficTier& tier, std::int64_t unix_seconds) {
  std::int64_t rem = unix_seconds % tier.slot_seconds;
  if (rem < 0) rem += tier.slot_seconds;
  return unix_seconds - rem;
}

const TrafficRange* FindTrafficRange(std::string_view name) {
  for (const TrafficRange& r : kTrafficRanges) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

TrafficWindow TrafficWindowAt(const TrafficRange& range, const base::Time& now) {
  const std::int64_t newest = TrafficSlotStart(range.tier, now.UnixSeconds());
  const std::int64_t to = newest + range.tier.slot_seconds;
  return {.from = to - range.seconds, .to = to};
}

const Fields<TrafficPoint>& TrafficPoint::JsonFields() {
  static const Fields<TrafficPoint> f = {
      F("at", &TrafficPoint::At),
      F("rx_bytes", &TrafficPoint::RxBytes),
      F("tx_bytes", &TrafficPoint::TxBytes),
  };
  return f;
}

const Fields<NodeTraffic>& NodeTraffic::JsonFields() {
  static const Fields<NodeTraffic> f = {
      F("node_id", &NodeTraffic::NodeID),
      F("range", &NodeTraffic::Range),
      F("step_seconds", &NodeTraffic::StepSeconds),
      F("from", &NodeTraffic::From),
      F("to", &NodeTraffic::To),
      F("rx_bytes", &NodeTraffic::RxBytes),
      F("tx_bytes", &NodeTraffic::TxBytes),
      F("points", &NodeTraffic::Points),
  };
  return f;
}

const Fields<TrafficTopEntry>& TrafficTopEntry::JsonFields() {
  static const Fields<TrafficTopEntry> f = {
      F("node_id", &TrafficTopEntry::NodeID),
      F("code", &TrafficTopEntry::Code),
      F("display_name", &TrafficTopEntry::DisplayName),
      F("rx_bytes", &TrafficTopEntry::RxBytes),
      F("tx_bytes", &TrafficTopEntry::TxBytes),
      F("total_bytes", &TrafficTopEntry::TotalBytes),
  };
  return f;
}

const Fields<TrafficTop>& TrafficTop::JsonFields() {
  static const Fields<TrafficTop> f = {
      F("range", &TrafficTop::Range),
      F("from", &TrafficTop::From),
      F("to", &TrafficTop::To),
      F("nodes", &TrafficTop::Nodes),
  };
  return f;
}

}  // namespace domain
