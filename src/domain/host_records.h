// What the host reports and what vpndeck asks of it, as vpndeck's use cases see
// them: the live node units, the lines of the NAT table, the interfaces, the answers of node
// changes and applies, and the host's resource figures. vpndeck's agent client translates
// the agent's wire records into these and back, so that a change of the wire format stays inside
// that client. The records that the API answers as they are (node logs, NAT backups, interfaces,
// host metrics) carry field tables with the API's keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// One node unit as the host reports it. The password is a secret: never logged or answered.
struct LiveNode {
  std::string NodeID;
  std::string UnitName;
  std::string Host;
  std::string Username;
  std::string Password;
  std::int64_t SSTPPort = 0;
  std::string SystemdState;
  std::string StartupPolicy;
  std::string RemoteSubnet;
  std::string RemoteGateway;
  std::string PPPInterface;
  bool RoutePresentActual = false;
  bool operator==(const LiveNode&) const = default;
};

// One DNAT line of the host's NAT table, as read from its text.
struct LiveNATRule {
  std::string ID;
  std::string NodeID;
  std::string Name;
  std::string ExternalIP;
  std::int64_t ExternalPort = 0;
  std::string Protocol;
  std::string DestinationIP;
  std::int64_t DestinationPort = 0;
  std::string Comment;
  bool Enabled = false;
  bool operator==(const LiveNATRule&) const = default;
};

// What a node unit looks like after a change or a check.
struct NodeUnitStatus {
  std::string SystemdState;
  std::string PPPInterface;
  bool RoutePresentActual = false;
  std::vector<std::string> JournalExcerpt;
  bool operator==(const NodeUnitStatus&) const = default;
};

// The unit and monitor texts a node job sends, with the unit's route. For an update the
// previous id and unit name say where the node came from (empty on create).
struct NodeUnitChange {
  std::string NodeID;
  std::string UnitName;
  std::string PreviousNodeID;
  std::string PreviousUnitName;
  std::string UnitRender;
  std::string RemoteSubnet;
  std::string RemoteGateway;
  std::string MonitorConfigRender;
  bool operator==(const NodeUnitChange&) const = default;
};

// The journal or monitor lines of one node; `Lines` is absent when the host had none to give.
struct NodeLogs {
  std::string NodeID;
  std::string UnitName;
  std::string Source;
  std::optional<std::vector<std::string>> Lines;
  static const base::json::Fields<NodeLogs>& JsonFields();
};

// One saved NAT table on the host.
struct NATBackup {
  std::string Path;
  std::string Name;
  std::string CreatedAt;
  static const base::json::Fields<NATBackup>& JsonFields();
};

// The host's NAT table now, the last render loaded, and the newest backup.
struct NATTableState {
  std::string LiveRender;
  std::string LastAppliedRender;
  std::string LatestBackupPath;
  bool operator==(const NATTableState&) const = default;
};

// The outcome of a NAT apply or rollback.
struct NATApplyOutcome {
  std::string ApplyResult;
  std::string BackupPath;
  std::int64_t RulesApplied = 0;
  // When the change waits for confirmation: the time the host reverts it unless confirmed.
  std::optional<base::Time> RevertAt;
  bool operator==(const NATApplyOutcome&) const = default;
};

// One interface of the host.
struct NetworkInterface {
  std::string Name;
  std::string DisplayName;
  bool Physical = false;
  bool Wireless = false;
  bool APCapable = false;
  bool DefaultRoute = false;
  std::string OperState;
  bool Carrier = false;
  std::int64_t MTU = 0;
  std::int64_t SpeedMbps = 0;
  std::string MACAddress;
  std::vector<std::string> IPv4CIDRs;
  static const base::json::Fields<NetworkInterface>& JsonFields();
};

// The access policy as the host applies it, with the subnets of the live tunnels. The
// passphrase is a secret: never logged.
struct AccessApplyRequest {
  bool Enabled = false;
  std::string InterfaceName;
  std::string AccessMode;
  std::string Mode;
  std::string WiFiSSID;
  std::string WiFiPSK;
  std::string WiFiCountry;
  std::int64_t WiFiChannel = 0;
  std::string WiFiSubnet;
  std::string WiFiDHCPStart;
  std::string WiFiDHCPEnd;
  // Absent: the host applies without a list of its own (as opposed to an empty list).
  std::optional<std::vector<std::string>> AllowedSubnets;
  std::string SnapshotBeforeID;
  // Above 0: the host reverts the change unless it is confirmed within this many seconds.
  std::int64_t ConfirmWithinSec = 0;
  bool operator==(const AccessApplyRequest&) const = default;
};

// The outcome of an access apply.
struct AccessApplyOutcome {
  std::string ApplyResult;
  std::string BackupPath;
  std::string InterfaceName;
  std::string AccessMode;
  std::int64_t RulesApplied = 0;
  std::int64_t SubnetsApplied = 0;
  std::optional<base::Time> RevertAt;  // as in NATApplyOutcome
  bool operator==(const AccessApplyOutcome&) const = default;
};

// The throughput of one interface over the last sampling window, and its byte counters.
struct HostInterfaceMetric {
  std::string Name;
  double RxMbps = 0;
  double TxMbps = 0;
  double TotalMbps = 0;
  std::int64_t SpeedMbps = 0;
  double UtilizationPct = 0;
  std::uint64_t RxDropped = 0;
  std::uint64_t TxDropped = 0;
  // Bytes received and sent since the interface appeared; absent when the agent sent none.
  std::optional<std::uint64_t> RxBytes;
  std::optional<std::uint64_t> TxBytes;
  static const base::json::Fields<HostInterfaceMetric>& JsonFields();
};

// The host's processor, memory and disk figures and its interfaces' throughput.
struct HostMetrics {
  double CPUUsagePct = 0;
  std::uint64_t MemoryUsedBytes = 0;
  std::uint64_t MemoryTotalBytes = 0;
  std::uint64_t DiskUsedBytes = 0;
  std::uint64_t DiskTotalBytes = 0;
  std::vector<HostInterfaceMetric> Interfaces;
  static const base::json::Fields<HostMetrics>& JsonFields();
};

}  // namespace domain
