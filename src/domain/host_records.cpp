// Field tables of the host records that the API answers; their keys are those of the agent's
// wire records, so an answer reads the same whichever side produced it.
#include "domain/host_records.h"

namespace domain {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

// The table is built on the first call and shared by later ones, as in the other records here. It
// ties each key to a member by pointer, so renaming a C++ member leaves the JSON key unchanged,
// while changing a key changes the API and breaks the match with the agent's records.
const Fields<NodeLogs>& NodeLogs::JsonFields() {
  static const Fields<NodeLogs> f = {
      F("node_id", &NodeLogs::NodeID),
      F("unit_name", &NodeLogs::UnitName),
      F("source", &NodeLogs::Source),
      F("lines", &NodeLogs::Lines),
  };
  return f;
}

const Fields<NATBackup>& NATBackup::JsonFields() {
  static const Fields<NATBackup> f = {
      F("path", &NATBackup::Path),
      F("name", &NATBackup::Name),
      F("created_at", &NATBackup::CreatedAt),
  };
  return f;
}

// Fields marked kOmitEmpty may be missing from the answer, so a reader has to take a missing
// "wireless" as false and a missing "speed_mbps" as 0. The unmarked flags, "physical" and
// "carrier", are not left out that way.
const Fields<NetworkInterface>& NetworkInterface::JsonFields() {
  using N = NetworkInterface;
  static const Fields<N> f = {
      F("name", &N::Name),
      F("display_name", &N::DisplayName),
      F("physical", &N::Physical),
      F("wireless", &N::Wireless, kOmitEmpty),
      F("ap_capable", &N::APCapable, kOmitEmpty),
      F("default_route", &N::DefaultRoute, kOmitEmpty),
      F("oper_state", &N::OperState),
      F("carrier", &N::Carrier),
      F("mtu", &N::MTU),
      F("speed_mbps", &N::SpeedMbps, kOmitEmpty),
      F("mac_address", &N::MACAddress, kOmitEmpty),
      F("ipv4_cidrs", &N::IPv4CIDRs, kOmitEmpty),
  };
  return f;
}

const Fields<HostInterfaceMetric>& HostInterfaceMetric::JsonFields() {
  using M = HostInterfaceMetric;
  static const Fields<M> f = {
      F("name", &M::Name),
      F("rx_mbps", &M::RxMbps),
      F("tx_mbps", &M::TxMbps),
      F("total_mbps", &M::TotalMbps),
      F("speed_mbps", &M::SpeedMbps, kOmitEmpty),
      F("utilization_pct", &M::UtilizationPct, kOmitEmpty),
      F("rx_dropped", &M::RxDropped, kOmitEmpty),
      F("tx_dropped", &M::TxDropped, kOmitEmpty),
      F("rx_bytes", &M::RxBytes, kOmitEmpty),
      F("tx_bytes", &M::TxBytes, kOmitEmpty),
  };
  return f;
}

// The elements of "interfaces" are HostInterfaceMetric records, whose keys come from their own
// table.
const Fields<HostMetrics>& HostMetrics::JsonFields() {
  using M = HostMetrics;
  static const Fields<M> f = {
      F("cpu_usage_pct", &M::CPUUsagePct),
      F("memory_used_bytes", &M::MemoryUsedBytes),
      F("memory_total_bytes", &M::MemoryTotalBytes),
      F("disk_used_bytes", &M::DiskUsedBytes),
      F("disk_total_bytes", &M::DiskTotalBytes),
      F("interfaces", &M::Interfaces, kOmitEmpty),
  };
  return f;
}

}  // namespace domain
