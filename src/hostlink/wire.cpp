#include "hostlink/wire.h"

namespace hostlink {

domain::LiveNode FromWire(const protocol::ManagedNode& w) {
  return {.NodeID = w.node_id,
          .UnitName = w.unit_name,
          .Host = w.host,
          .Username = w.username,
          .Password = w.password,
          .SSTPPort = w.sstp_port,
          .SystemdState = w.systemd_state,
          .StartupPolicy = w.startup_policy,
          .RemoteSubnet = w.remote_subnet,
          .RemoteGateway = w.remote_gateway,
          .PPPInterface = w.ppp_interface,
          .RoutePresentActual = w.route_present_actual};
}

domain::LiveNATRule FromWire(const protocol::NATRule& w) {
  return {.ID = w.id,
          .NodeID = w.node_id,
          .Name = w.name,
          .ExternalIP = w.external_ip,
          .ExternalPort = w.external_port,
          .Protocol = w.protocol,
          .DestinationIP = w.destination_ip,
          .DestinationPort = w.destination_port,
          .Comment = w.comment,
          .Enabled = w.enabled};
}

domain::NATBackup FromWire(const protocol::NATBackup& w) {
  return {.Path = w.path, .Name = w.name, .CreatedAt = w.created_at};
}

domain::NetworkInterface FromWire(const protocol::NetworkInterface& w) {
  return {.Name = w.name,
          .DisplayName = w.display_name,
          .Physical = w.physical,
          .Wireless = w.wireless,
          .APCapable = w.ap_capable,
          .DefaultRoute = w.default_route,
          .OperState = w.oper_state,
          .Carrier = w.carrier,
          .MTU = w.mtu,
          .SpeedMbps = w.speed_mbps,
          .MACAddress = w.mac_address,
          .IPv4CIDRs = w.ipv4_cidrs};
}

domain::NodeUnitStatus FromWire(const protocol::NodeStatusResult& w) {
  return {.SystemdState = w.systemd_state,
          .PPPInterface = w.ppp_interface,
          .RoutePresentActual = w.route_present_actual,
          .JournalExcerpt = w.journal_excerpt};
}

domain::NodeLogs FromWire(const protocol::NodeLogsResult& w) {
  return {.NodeID = w.node_id, .UnitName = w.unit_name, .Source = w.source, .Lines = w.lines};
}

domain::NATTableState FromWire(const protocol::NATStateResult& w) {
  return {.LiveRender = w.live_render,
          .LastAppliedRender = w.last_applied_render,
          .LatestBackupPath = w.latest_backup_path};
}

domain::NATApplyOutcome FromWire(const protocol::NATApplyResult& w) {
  return {
      .ApplyResult = w.apply_result, .BackupPath = w.backup_path, .RulesApplied = w.rules_applied};
}

domain::AccessApplyOutcome FromWire(const protocol::NetworkAccessApplyResult& w) {
  return {.ApplyResult = w.apply_result,
          .BackupPath = w.backup_path,
          .InterfaceName = w.interface_name,
          .AccessMode = w.access_mode,
          .RulesApplied = w.rules_applied,
          .SubnetsApplied = w.subnets_applied};
}

domain::HostMetrics FromWire(const protocol::HostMetricsResult& w) {
  domain::HostMetrics m{.CPUUsagePct = w.cpu_usage_pct,
                        .MemoryUsedBytes = w.memory_used_bytes,
                        .MemoryTotalBytes = w.memory_total_bytes,
                        .DiskUsedBytes = w.disk_used_bytes,
                        .DiskTotalBytes = w.disk_total_bytes};
  m.Interfaces.reserve(w.interfaces.size());
  for (const protocol::HostInterfaceMetric& i : w.interfaces) {
    m.Interfaces.push_back({.Name = i.name,
                            .RxMbps = i.rx_mbps,
                            .TxMbps = i.tx_mbps,
                            .TotalMbps = i.total_mbps,
                            .SpeedMbps = i.speed_mbps,
                            .UtilizationPct = i.utilization_pct,
                            .RxDropped = i.rx_dropped,
                            .TxDropped = i.tx_dropped});
  }
  return m;
}

protocol::CreateNodePayload ToCreatePayload(const domain::NodeUnitChange& c) {
  return {.node_id = c.NodeID,
          .unit_name = c.UnitName,
          .unit_render = c.UnitRender,
          .route = {.remote_subnet = c.RemoteSubnet, .remote_gateway = c.RemoteGateway},
          .monitor_config_render = c.MonitorConfigRender};
}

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
          .snapshot_before_id = r.SnapshotBeforeID};
}

}  // namespace hostlink
