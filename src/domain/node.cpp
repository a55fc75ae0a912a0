/*
 * Maps a node and its companion records to JSON keys, one static table per record type. Each table
 * is created when its JsonFields is first called and then handed out by reference, so callers
 * share it and must not expect a copy. The companions point back to their node through "node_id",
 * while Node itself lists no companion. The presence marks decide what happens to empty values,
 * and they differ between records, so check them before adding a field.
 */
#include "domain/node.h"

namespace domain {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

// The password is part of this table and is marked kOmitEmpty: the key disappears only when
// Password is empty. Code that answers with a Node therefore depends on that member being blank. A
// node without DeletedAt has no "deleted_at" key.
const Fields<Node>& Node::JsonFields() {
  static const Fields<Node> f = {
      F("id", &Node::ID),
      F("code", &Node::Code),
      F("display_name", &Node::DisplayName),
      F("host", &Node::Host),
      F("sstp_port", &Node::SSTPPort),
      F("username", &Node::Username),
      F("password", &Node::Password, kOmitEmpty),
      F("lifecycle_status", &Node::LifecycleStatus),
      F("source_of_truth_status", &Node::SourceOfTruthStatus),
      F("description", &Node::Description, kOmitEmpty),
      F("monitor_enabled", &Node::MonitorEnabled),
      F("nat_enabled", &Node::NATEnabled),
      F("ui_managed", &Node::UIManaged),
      F("created_at", &Node::CreatedAt),
      F("updated_at", &Node::UpdatedAt),
      F("deleted_at", &Node::DeletedAt, kOmitEmpty),
      F("version", &Node::Version),
  };
  return f;
}

// "last_render_checksum" and "last_applied_at" are left out while they are empty, so a client
// can't count on either key being there. The other keys carry no mark.
const Fields<NodeService>& NodeService::JsonFields() {
  static const Fields<NodeService> f = {
      F("id", &NodeService::ID),
      F("node_id", &NodeService::NodeID),
      F("systemd_unit_name", &NodeService::SystemdUnitName),
      F("desired_state", &NodeService::DesiredState),
      F("startup_policy", &NodeService::StartupPolicy),
      F("unit_template_version", &NodeService::UnitTemplateVersion),
      F("generation_source", &NodeService::GenerationSource),
      F("last_render_checksum", &NodeService::LastRenderChecksum, kOmitEmpty),
      F("last_applied_at", &NodeService::LastAppliedAt, kOmitEmpty),
      F("created_at", &NodeService::CreatedAt),
      F("updated_at", &NodeService::UpdatedAt),
      F("version", &NodeService::Version),
  };
  return f;
}

// "route_present_expected" is the wanted side of the route; the observed side is
// "route_present_actual" in NodeRuntimeState. Telling whether a route is missing takes both
// records.
const Fields<NodeRoute>& NodeRoute::JsonFields() {
  static const Fields<NodeRoute> f = {
      F("id", &NodeRoute::ID),
      F("node_id", &NodeRoute::NodeID),
      F("remote_subnet", &NodeRoute::RemoteSubnet),
      F("remote_gateway", &NodeRoute::RemoteGateway),
      F("route_apply_mode", &NodeRoute::RouteApplyMode),
      F("route_present_expected", &NodeRoute::RoutePresentExpected),
      F("conflicts_with_existing", &NodeRoute::ConflictsWithExisting),
      F("created_at", &NodeRoute::CreatedAt),
      F("updated_at", &NodeRoute::UpdatedAt),
      F("version", &NodeRoute::Version),
  };
  return f;
}

// The five optional members are marked kNullWhenAbsent, so their keys stay in the answer with
// null, unlike the optional times of Node and NodeService, which are dropped. The error code and
// message are plain strings and are dropped when empty, so a node without an error shows neither
// key.
const Fields<NodeRuntimeState>& NodeRuntimeState::JsonFields() {
  static const Fields<NodeRuntimeState> f = {
      F("id", &NodeRuntimeState::ID),
      F("node_id", &NodeRuntimeState::NodeID),
      F("systemd_state", &NodeRuntimeState::SystemdState),
      F("effective_status", &NodeRuntimeState::EffectiveStatus),
      F("ppp_interface", &NodeRuntimeState::PPPInterface, kNullWhenAbsent),
      F("local_tunnel_ip", &NodeRuntimeState::LocalTunnelIP, kNullWhenAbsent),
      F("peer_tunnel_ip", &NodeRuntimeState::PeerTunnelIP, kNullWhenAbsent),
      F("route_present_actual", &NodeRuntimeState::RoutePresentActual),
      F("dns_resolves", &NodeRuntimeState::DNSResolves),
      F("tcp_443_reachable", &NodeRuntimeState::TCP443Reachable),
      F("last_error_code", &NodeRuntimeState::LastErrorCode, kOmitEmpty),
      F("last_error_message", &NodeRuntimeState::LastErrorMessage, kOmitEmpty),
      F("last_seen_at", &NodeRuntimeState::LastSeenAt, kNullWhenAbsent),
      F("last_success_at", &NodeRuntimeState::LastSuccessAt, kNullWhenAbsent),
      F("updated_at", &NodeRuntimeState::UpdatedAt),
      F("version", &NodeRuntimeState::Version),
  };
  return f;
}

// No field carries a presence mark, so false switches and zero intervals are written out rather
// than dropped. The three backoff steps are separate numbered keys, not an array; a fourth step
// would need a new member and a new key.
const Fields<MonitorPolicy>& MonitorPolicy::JsonFields() {
  static const Fields<MonitorPolicy> f = {
      F("id", &MonitorPolicy::ID),
      F("node_id", &MonitorPolicy::NodeID),
      F("enabled", &MonitorPolicy::Enabled),
      F("base_interval_sec", &MonitorPolicy::BaseIntervalSec),
      F("failure_backoff_1_sec", &MonitorPolicy::FailureBackoff1Sec),
      F("failure_backoff_2_sec", &MonitorPolicy::FailureBackoff2Sec),
      F("failure_backoff_3_sec", &MonitorPolicy::FailureBackoff3Sec),
      F("max_restart_attempts", &MonitorPolicy::MaxRestartAttempts),
      F("dns_check_enabled", &MonitorPolicy::DNSCheckEnabled),
      F("tcp_check_enabled", &MonitorPolicy::TCPCheckEnabled),
      F("route_check_enabled", &MonitorPolicy::RouteCheckEnabled),
      F("created_at", &MonitorPolicy::CreatedAt),
      F("updated_at", &MonitorPolicy::UpdatedAt),
      F("version", &MonitorPolicy::Version),
  };
  return f;
}

}  // namespace domain
