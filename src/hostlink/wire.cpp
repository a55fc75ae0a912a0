#include "hostlink/wire.h"

namespace hostlink {
namespace {

// A time the agent wrote; absent when it wrote none or one that does not read as a time.
std::optional<base::Time> revertTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = base::Time::Parse(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// A domain member missing from the initializer list still compiles and silently keeps its default,
// so a field added to both records must be added here by hand. The initializers must also follow
// the order in which the domain record declares its members.
domain::LiveNode FromWire(protocol::ManagedNode w) {
  return {.NodeID = std::move(w.node_id),
          .UnitName = std::move(w.unit_name),
          .Host = std::move(w.host),
          .Username = std::move(w.username),
          .Password = std::move(w.password),
          .SSTPPort = std::move(w.sstp_port),
          .SystemdState = std::move(w.systemd_state),
          .StartupPolicy = std::move(w.startup_policy),
          .RemoteSubnet = std::move(w.remote_subnet),
          .RemoteGateway = std::move(w.remote_gateway),
          .PPPInterface = std::move(w.ppp_interface),
          .RoutePresentActual = std::move(w.route_present_actual)};
}

// A vector of these goes through the template in wire.h, which calls this once per element: order
// and duplicates are kept, and an empty list stays empty.
domain::LiveNATRule FromWire(protocol::NATRule w) {
  return {.ID = std::move(w.id),
          .NodeID = std::move(w.node_id),
          .Name = std::move(w.name),
          .ExternalIP = std::move(w.external_ip),
          .ExternalPort = std::move(w.external_port),
          .Protocol = std::move(w.protocol),
          .DestinationIP = std::move(w.destination_ip),
          .DestinationPort = std::move(w.destination_port),
          .Comment = std::move(w.comment),
          .Enabled = std::move(w.enabled)};
}

domain::NATBackup FromWire(protocol::NATBackup w) {
  return {.Path = std::move(w.path), .Name = std::move(w.name), .CreatedAt = std::move(w.created_at)};
}

// No flag is derived from another: a record with wireless false and ap_capable true passes through
// unchanged.
domain::NetworkInterface FromWire(protocol::NetworkInterface w) {
  return {.Name = std::move(w.name),
          .DisplayName = std::move(w.display_name),
          .Physical = std::move(w.physical),
          .Wireless = std::move(w.wireless),
          .APCapable = std::move(w.ap_capable),
          .DefaultRoute = std::move(w.default_route),
          .OperState = std::move(w.oper_state),
          .Carrier = std::move(w.carrier),
          .MTU = std::move(w.mtu),
          .SpeedMbps = std::move(w.speed_mbps),
          .MACAddress = std::move(w.mac_address),
          .IPv4CIDRs = std::move(w.ipv4_cidrs)};
}

// The one overload that yields NodeUnitStatus, the result type of the node check, the service
// control and the create, update and delete commands, so a change here can reach all five.
domain::NodeUnitStatus FromWire(protocol::NodeStatusResult w) {
  return {.SystemdState = std::move(w.systemd_state),
          .PPPInterface = std::move(w.ppp_interface),
          .RoutePresentActual = std::move(w.route_present_actual),
          .JournalExcerpt = std::move(w.journal_excerpt)};
}

domain::NodeLogs FromWire(protocol::NodeLogsResult w) {
  return {.NodeID = std::move(w.node_id), .UnitName = std::move(w.unit_name), .Source = std::move(w.source), .Lines = std::move(w.lines)};
}

// The live and the last applied render are carried side by side and not compared; finding a
// difference is left to the reader of the record.
domain::NATTableState FromWire(protocol::NATStateResult w) {
  return {.LiveRender = std::move(w.live_render),
          .LastAppliedRender = std::move(w.last_applied_render),
          .LatestBackupPath = std::move(w.latest_backup_path)};
}

domain::NATApplyOutcome FromWire(protocol::NATApplyResult w) {
  return {.ApplyResult = std::move(w.apply_result),
          .BackupPath = std::move(w.backup_path),
          .RulesApplied = std::move(w.rules_applied),
          .RevertAt = revertTime(w.revert_at)};
}

domain::AccessApplyOutcome FromWire(protocol::NetworkAccessApplyResult w) {
  return {.ApplyResult = std::move(w.apply_result),
          .BackupPath = std::move(w.backup_path),
          .InterfaceName = std::move(w.interface_name),
          .AccessMode = std::move(w.access_mode),
          .RulesApplied = std::move(w.rules_applied),
          .SubnetsApplied = std::move(w.subnets_applied),
          .RevertAt = revertTime(w.revert_at)};
}

domain::HostMetrics FromWire(protocol::HostMetricsResult w) {
  domain::HostMetrics m{.CPUUsagePct = std::move(w.cpu_usage_pct),
                        .MemoryUsedBytes = std::move(w.memory_used_bytes),
                        .MemoryTotalBytes = std::move(w.memory_total_bytes),
                        .DiskUsedBytes = std::move(w.disk_used_bytes),
                        .DiskTotalBytes = std::move(w.disk_total_bytes)};
  m.Interfaces.reserve(w.interfaces.size());
  for (const protocol::HostInterfaceMetric& i : w.interfaces) {
    m.Interfaces.push_back({.Name = i.name,
                            .RxMbps = i.rx_mbps,
                            .TxMbps = i.tx_mbps,
                            .TotalMbps = i.total_mbps,
                            .SpeedMbps = i.speed_mbps,
                            .UtilizationPct = i.utilization_pct,
                            .RxDropped = i.rx_dropped,
                            .TxDropped = i.tx_dropped,
                            .RxBytes = i.rx_bytes,
                            .TxBytes = i.tx_bytes});
  }
  return m;
}

// PreviousNodeID and PreviousUnitName are not sent: setting them has no effect on a create. The
// change is only read, so the caller can still use it afterwards.
protocol::CreateNodePayload ToCreatePayload(const domain::NodeUnitChange& c) {
  return {.node_id = c.NodeID,
          .unit_name = c.UnitName,
          .unit_render = c.UnitRender,
          .route = {.remote_subnet = c.RemoteSubnet, .remote_gateway = c.RemoteGateway},
          .monitor_config_render = c.MonitorConfigRender};
}

// Carries both identities: a change from node "a" to node "b" gives previous_node_id "a" and
// node_id "b". Empty previous values are sent empty, with no fallback to the new ones.
protocol::UpdateNodePayload ToUpdatePayload(const domain::NodeUnitChange& c) {
  return {.node_id = c.NodeID,
          .unit_name = c.UnitName,
          .previous_node_id = c.PreviousNodeID,
          .previous_unit_name = c.PreviousUnitName,
          .unit_render = c.UnitRender,
          .route = {.remote_subnet = c.RemoteSubnet, .remote_gateway = c.RemoteGateway},
          .monitor_config_render = c.MonitorConfigRender};
}

protocol::ApplyNetworkAccessPayload ToWire(const domain::AccessApplyRequest& r) {
  return {.enabled = r.Enabled,
          .interface_name = r.InterfaceName,
          .access_mode = r.AccessMode,
          .mode = r.Mode,
          .wifi_ssid = r.WiFiSSID,
          .wifi_psk = r.WiFiPSK,
          .wifi_country = r.WiFiCountry,
          .wifi_channel = r.WiFiChannel,
          .wifi_subnet = r.WiFiSubnet,
          .wifi_dhcp_start = r.WiFiDHCPStart,
          .wifi_dhcp_end = r.WiFiDHCPEnd,
          .allowed_subnets = r.AllowedSubnets,
          .snapshot_before_id = r.SnapshotBeforeID,
          .confirm_within_sec = r.ConfirmWithinSec};
}

usecase::port::HostChangeOutcome FromWire(protocol::ChangeOutcome w) {
  return {.ChangeID = std::move(w.change_id),
          .Kind = std::move(w.kind),
          .Outcome = std::move(w.outcome),
          .At = revertTime(w.at),
          .Message = std::move(w.message)};
}

usecase::port::HostPendingChange FromWire(protocol::PendingChangeResult w) {
  usecase::port::HostPendingChange out;
  if (w.waiting) {
    out.Waiting = usecase::port::HostWaitingChange{
        .ChangeID = std::move(w.waiting->change_id),
        .Kind = std::move(w.waiting->kind),
        .RevertAt = revertTime(w.waiting->revert_at),
        .Reverting = w.waiting->state == protocol::kOutcomeReverting};
  }
  if (w.last) out.Last = FromWire(std::move(*w.last));
  return out;
}

usecase::port::ListeningSocket FromWire(protocol::ListeningSocket w) {
  return {.Protocol = std::move(w.protocol), .Address = std::move(w.address), .Port = w.port};
}

}  // namespace hostlink
