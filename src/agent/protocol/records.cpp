#include "agent/protocol/records.h"

namespace protocol {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

// The envelope is decoded before the command's payload type comes into play, so the payload entry
// keeps raw JSON; DecodeCommandPayload turns that text into the right record in a second step.
const Fields<CommandRequest>& CommandRequest::JsonFields() {
  static const Fields<CommandRequest> f = {
      F("request_id", &CommandRequest::request_id),
      F("payload", &CommandRequest::payload),
  };
  return f;
}

const Fields<CommandError>& CommandError::JsonFields() {
  static const Fields<CommandError> f = {
      F("code", &CommandError::code),
      F("message", &CommandError::message),
  };
  return f;
}

// A failure is written as ok, error, request_id, with result left out. request_id is unmarked, so
// the 400 for an undecodable envelope still carries "request_id":"". The command server writes
// successes by hand with the keys ok, result, request_id, so a key or order changed here must be
// changed in writeCommandResult too.
const Fields<CommandResponse>& CommandResponse::JsonFields() {
  static const Fields<CommandResponse> f = {
      F("ok", &CommandResponse::ok),
      F("result", &CommandResponse::result, kOmitEmpty),
      F("error", &CommandResponse::error, kOmitEmpty),
      F("request_id", &CommandResponse::request_id),
  };
  return f;
}

const Fields<NodeRoute>& NodeRoute::JsonFields() {
  static const Fields<NodeRoute> f = {
      F("remote_subnet", &NodeRoute::remote_subnet),
      F("remote_gateway", &NodeRoute::remote_gateway),
  };
  return f;
}

// No entry may be omitted, so an empty monitor_config_render still goes out as "" and route as a
// nested object with both its keys.
const Fields<CreateNodePayload>& CreateNodePayload::JsonFields() {
  static const Fields<CreateNodePayload> f = {
      F("node_id", &CreateNodePayload::node_id),
      F("unit_name", &CreateNodePayload::unit_name),
      F("unit_render", &CreateNodePayload::unit_render),
      F("route", &CreateNodePayload::route),
      F("monitor_config_render", &CreateNodePayload::monitor_config_render),
  };
  return f;
}

// The create-node keys plus the two previous_ ones, which appear only when set. A decoder that
// finds them absent leaves the strings empty, so absent and empty mean the same to the executor.
const Fields<UpdateNodePayload>& UpdateNodePayload::JsonFields() {
  static const Fields<UpdateNodePayload> f = {
      F("node_id", &UpdateNodePayload::node_id),
      F("unit_name", &UpdateNodePayload::unit_name),
      F("previous_node_id", &UpdateNodePayload::previous_node_id, kOmitEmpty),
      F("previous_unit_name", &UpdateNodePayload::previous_unit_name, kOmitEmpty),
      F("unit_render", &UpdateNodePayload::unit_render),
      F("route", &UpdateNodePayload::route),
      F("monitor_config_render", &UpdateNodePayload::monitor_config_render),
  };
  return f;
}

// One table serves three commands through the aliases in the header; a key added here enters the
// payload of delete-node, get-node-status and run-node-check alike.
const Fields<NodeRefPayload>& NodeRefPayload::JsonFields() {
  static const Fields<NodeRefPayload> f = {
      F("node_id", &NodeRefPayload::node_id),
      F("unit_name", &NodeRefPayload::unit_name),
  };
  return f;
}

// The table checks only that action is a string; an unknown word decodes without error and reaches
// the executor.
const Fields<NodeServiceActionPayload>& NodeServiceActionPayload::JsonFields() {
  static const Fields<NodeServiceActionPayload> f = {
      F("node_id", &NodeServiceActionPayload::node_id),
      F("unit_name", &NodeServiceActionPayload::unit_name),
      F("action", &NodeServiceActionPayload::action),
  };
  return f;
}

// A limit of 0 is not written, and a missing limit decodes to 0, so the executor cannot tell an
// explicit zero from no limit given.
const Fields<GetNodeLogsPayload>& GetNodeLogsPayload::JsonFields() {
  static const Fields<GetNodeLogsPayload> f = {
      F("node_id", &GetNodeLogsPayload::node_id),
      F("unit_name", &GetNodeLogsPayload::unit_name),
      F("source", &GetNodeLogsPayload::source, kOmitEmpty),
      F("limit", &GetNodeLogsPayload::limit, kOmitEmpty),
  };
  return f;
}

const Fields<ApplyNATPayload>& ApplyNATPayload::JsonFields() {
  static const Fields<ApplyNATPayload> f = {
      F("snapshot_before_id", &ApplyNATPayload::snapshot_before_id, kOmitEmpty),
      F("nat_rules_render", &ApplyNATPayload::nat_rules_render),
      F("apply_mode", &ApplyNATPayload::apply_mode),
      F("confirm_within_sec", &ApplyNATPayload::confirm_within_sec, kOmitEmpty),
  };
  return f;
}

// With no path set this encodes as {}, which decodes back to an empty backup_path.
const Fields<RollbackNATPayload>& RollbackNATPayload::JsonFields() {
  static const Fields<RollbackNATPayload> f = {
      F("backup_path", &RollbackNATPayload::backup_path, kOmitEmpty),
  };
  return f;
}

const Fields<ApplyNetworkAccessPayload>& ApplyNetworkAccessPayload::JsonFields() {
  using P = ApplyNetworkAccessPayload;
  static const Fields<P> f = {
      F("enabled", &P::enabled),
      F("interface_name", &P::interface_name),
      F("access_mode", &P::access_mode, kOmitEmpty),
      F("mode", &P::mode),
      F("wifi_ssid", &P::wifi_ssid, kOmitEmpty),
      F("wifi_psk", &P::wifi_psk, kOmitEmpty),
      F("wifi_country", &P::wifi_country, kOmitEmpty),
      F("wifi_channel", &P::wifi_channel, kOmitEmpty),
      F("wifi_subnet", &P::wifi_subnet, kOmitEmpty),
      F("wifi_dhcp_start", &P::wifi_dhcp_start, kOmitEmpty),
      F("wifi_dhcp_end", &P::wifi_dhcp_end, kOmitEmpty),
      F("allowed_subnets", &P::allowed_subnets),
      F("snapshot_before_id", &P::snapshot_before_id, kOmitEmpty),
      F("confirm_within_sec", &P::confirm_within_sec, kOmitEmpty),
  };
  return f;
}

const Fields<ListNodesPayload>& ListNodesPayload::JsonFields() {
  static const Fields<ListNodesPayload> f = {
      F("node_ids", &ListNodesPayload::node_ids, kOmitEmpty),
  };
  return f;
}

// With no entries the record encodes as {}, and lenient decoding ignores whatever members an
// object brings.
const Fields<EmptyPayload>& EmptyPayload::JsonFields() {
  static const Fields<EmptyPayload> f = {};
  return f;
}

// route_present_actual is written even when false, so a missing route is reported and not merely
// implied; an empty excerpt or interface name is left out.
const Fields<NodeStatusResult>& NodeStatusResult::JsonFields() {
  static const Fields<NodeStatusResult> f = {
      F("systemd_state", &NodeStatusResult::systemd_state),
      F("ppp_interface", &NodeStatusResult::ppp_interface, kOmitEmpty),
      F("route_present_actual", &NodeStatusResult::route_present_actual),
      F("journal_excerpt", &NodeStatusResult::journal_excerpt, kOmitEmpty),
  };
  return f;
}

// lines is written in every case: null when the list is absent, [] when it is present but has no
// lines.
const Fields<NodeLogsResult>& NodeLogsResult::JsonFields() {
  static const Fields<NodeLogsResult> f = {
      F("node_id", &NodeLogsResult::node_id),
      F("unit_name", &NodeLogsResult::unit_name),
      F("source", &NodeLogsResult::source),
      F("lines", &NodeLogsResult::lines),
  };
  return f;
}

// A set password is part of each encoded node, so an encoded list-nodes answer is itself secret
// text.
const Fields<ManagedNode>& ManagedNode::JsonFields() {
  static const Fields<ManagedNode> f = {
      F("node_id", &ManagedNode::node_id),
      F("unit_name", &ManagedNode::unit_name),
      F("host", &ManagedNode::host, kOmitEmpty),
      F("username", &ManagedNode::username, kOmitEmpty),
      F("password", &ManagedNode::password, kOmitEmpty),
      F("sstp_port", &ManagedNode::sstp_port, kOmitEmpty),
      F("systemd_state", &ManagedNode::systemd_state),
      F("startup_policy", &ManagedNode::startup_policy, kOmitEmpty),
      F("remote_subnet", &ManagedNode::remote_subnet, kOmitEmpty),
      F("remote_gateway", &ManagedNode::remote_gateway, kOmitEmpty),
      F("ppp_interface", &ManagedNode::ppp_interface, kOmitEmpty),
      F("route_present_actual", &ManagedNode::route_present_actual),
  };
  return f;
}

// Only comment may be left out. A rule parsed from a live table has no node, and goes out with
// "node_id":"".
const Fields<NATRule>& NATRule::JsonFields() {
  static const Fields<NATRule> f = {
      F("id", &NATRule::id),
      F("node_id", &NATRule::node_id),
      F("name", &NATRule::name),
      F("external_ip", &NATRule::external_ip),
      F("external_port", &NATRule::external_port),
      F("protocol", &NATRule::protocol),
      F("destination_ip", &NATRule::destination_ip),
      F("destination_port", &NATRule::destination_port),
      F("comment", &NATRule::comment, kOmitEmpty),
      F("enabled", &NATRule::enabled),
  };
  return f;
}

const Fields<NATBackup>& NATBackup::JsonFields() {
  static const Fields<NATBackup> f = {
      F("path", &NATBackup::path),
      F("name", &NATBackup::name),
      F("created_at", &NATBackup::created_at),
  };
  return f;
}

const Fields<NATApplyResult>& NATApplyResult::JsonFields() {
  static const Fields<NATApplyResult> f = {
      F("apply_result", &NATApplyResult::apply_result),
      F("backup_path", &NATApplyResult::backup_path, kOmitEmpty),
      F("rules_applied", &NATApplyResult::rules_applied),
      F("revert_at", &NATApplyResult::revert_at, kOmitEmpty),
  };
  return f;
}

const Fields<NATStateResult>& NATStateResult::JsonFields() {
  static const Fields<NATStateResult> f = {
      F("live_render", &NATStateResult::live_render),
      F("last_applied_render", &NATStateResult::last_applied_render),
      F("latest_backup_path", &NATStateResult::latest_backup_path, kOmitEmpty),
  };
  return f;
}

const Fields<NetworkAccessApplyResult>& NetworkAccessApplyResult::JsonFields() {
  using R = NetworkAccessApplyResult;
  static const Fields<R> f = {
      F("apply_result", &R::apply_result),
      F("backup_path", &R::backup_path, kOmitEmpty),
      F("interface_name", &R::interface_name, kOmitEmpty),
      F("access_mode", &R::access_mode, kOmitEmpty),
      F("rules_applied", &R::rules_applied),
      F("subnets_applied", &R::subnets_applied),
      F("revert_at", &R::revert_at, kOmitEmpty),
  };
  return f;
}

// The false values differ on the wire: physical and carrier are written as false, while wireless,
// ap_capable and default_route disappear. A reader has to take their absence as false, and a
// missing speed_mbps as 0.
const Fields<NetworkInterface>& NetworkInterface::JsonFields() {
  using N = NetworkInterface;
  static const Fields<N> f = {
      F("name", &N::name),
      F("display_name", &N::display_name),
      F("physical", &N::physical),
      F("wireless", &N::wireless, kOmitEmpty),
      F("ap_capable", &N::ap_capable, kOmitEmpty),
      F("default_route", &N::default_route, kOmitEmpty),
      F("oper_state", &N::oper_state),
      F("carrier", &N::carrier),
      F("mtu", &N::mtu),
      F("speed_mbps", &N::speed_mbps, kOmitEmpty),
      F("mac_address", &N::mac_address, kOmitEmpty),
      F("ipv4_cidrs", &N::ipv4_cidrs, kOmitEmpty),
  };
  return f;
}

const Fields<HostInterfaceMetric>& HostInterfaceMetric::JsonFields() {
  using M = HostInterfaceMetric;
  static const Fields<M> f = {
      F("name", &M::name),
      F("rx_mbps", &M::rx_mbps),
      F("tx_mbps", &M::tx_mbps),
      F("total_mbps", &M::total_mbps),
      F("speed_mbps", &M::speed_mbps, kOmitEmpty),
      F("utilization_pct", &M::utilization_pct, kOmitEmpty),
      F("rx_dropped", &M::rx_dropped, kOmitEmpty),
      F("tx_dropped", &M::tx_dropped, kOmitEmpty),
      F("rx_bytes", &M::rx_bytes, kOmitEmpty),
      F("tx_bytes", &M::tx_bytes, kOmitEmpty),
  };
  return f;
}

const Fields<HostMetricsResult>& HostMetricsResult::JsonFields() {
  using M = HostMetricsResult;
  static const Fields<M> f = {
      F("cpu_usage_pct", &M::cpu_usage_pct),
      F("memory_used_bytes", &M::memory_used_bytes),
      F("memory_total_bytes", &M::memory_total_bytes),
      F("disk_used_bytes", &M::disk_used_bytes),
      F("disk_total_bytes", &M::disk_total_bytes),
      F("interfaces", &M::interfaces, kOmitEmpty),
  };
  return f;
}

}  // namespace protocol
