// The records that travel between vpndeck and the agent: request and answer envelopes,
// one payload record per command that takes input, and the result records. Both programs use
// these definitions; members are written in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"

namespace protocol {

using StringList = std::vector<std::string>;
// A list that may be absent ("null" on the wire) as opposed to empty ("[]").
using OptionalStringList = std::optional<std::vector<std::string>>;

// Outer shape of each command; its payload stays undecoded text until the route for the command
// picks a record type.
struct CommandRequest {
  // Copied into the answer so the caller can match the two; when the envelope itself does not
  // decode, the answer carries an empty one.
  std::string request_id;
  base::json::RawJson payload;  // empty text when the member was missing
  static const base::json::Fields<CommandRequest>& JsonFields();
};

// The failure half of an answer: code is for programs to branch on, message is the error's own
// text.
struct CommandError {
  // The command server fills this from the kCode constants at the end of this header.
  std::string code;
  std::string message;
  static const base::json::Fields<CommandError>& JsonFields();
};

// Must stay an aggregate with ok, error and request_id in this order, since the command server
// builds failures with designated initializers.
struct CommandResponse {
  bool ok = false;
  base::json::RawJson result;  // left out only when there is no value at all
  // Set on failure only; without a value the member is left out of the JSON.
  std::optional<CommandError> error;
  std::string request_id;
  static const base::json::Fields<CommandResponse>& JsonFields();
};

// Payloads (vpndeck → agent).

struct NodeRoute {
  std::string remote_subnet;
  std::string remote_gateway;
  static const base::json::Fields<NodeRoute>& JsonFields();
};

// Input of create-node; unit_render and monitor_config_render carry finished text, not settings to
// render.
struct CreateNodePayload {
  std::string node_id;
  std::string unit_name;
  std::string unit_render;
  NodeRoute route;
  std::string monitor_config_render;
  static const base::json::Fields<CreateNodePayload>& JsonFields();
};

// Carries the node's identity twice so that an update can also change its id or unit name.
struct UpdateNodePayload {
  std::string node_id;
  std::string unit_name;
  // Left off the wire when empty, as is previous_unit_name.
  std::string previous_node_id;
  std::string previous_unit_name;
  std::string unit_render;
  NodeRoute route;
  std::string monitor_config_render;
  static const base::json::Fields<UpdateNodePayload>& JsonFields();
};

// The payload of delete-node, get-node-status and run-node-check.
struct NodeRefPayload {
  std::string node_id;
  std::string unit_name;
  static const base::json::Fields<NodeRefPayload>& JsonFields();
};
using DeleteNodePayload = NodeRefPayload;
using GetNodeStatusPayload = NodeRefPayload;
using RunNodeCheckPayload = NodeRefPayload;

struct NodeServiceActionPayload {
  std::string node_id;
  std::string unit_name;
  std::string action;  // "start", "stop" or "restart"
  static const base::json::Fields<NodeServiceActionPayload>& JsonFields();
};

struct GetNodeLogsPayload {
  std::string node_id;
  std::string unit_name;
  std::string source;
  // Zero is also what a request without a limit decodes to.
  std::int64_t limit = 0;
  static const base::json::Fields<GetNodeLogsPayload>& JsonFields();
};

struct ApplyNATPayload {
  std::string snapshot_before_id;
  std::string nat_rules_render;
  std::string apply_mode;
  // When above 0: the agent reverts the change unless confirm-apply arrives within this many
  // seconds (30 to 600; change_records.h). Left out when 0.
  std::int64_t confirm_within_sec = 0;
  static const base::json::Fields<ApplyNATPayload>& JsonFields();
};

// An empty path is legal on the wire; what it selects is up to the executor.
struct RollbackNATPayload {
  std::string backup_path;
  static const base::json::Fields<RollbackNATPayload>& JsonFields();
};

struct ApplyNetworkAccessPayload {
  bool enabled = false;
  std::string interface_name;
  std::string access_mode;
  std::string mode;
  std::string wifi_ssid;
  std::string wifi_psk;  // a secret: never logged
  std::string wifi_country;
  std::int64_t wifi_channel = 0;
  std::string wifi_subnet;
  std::string wifi_dhcp_start;
  std::string wifi_dhcp_end;
  OptionalStringList allowed_subnets;
  std::string snapshot_before_id;
  std::int64_t confirm_within_sec = 0;  // as in ApplyNATPayload
  static const base::json::Fields<ApplyNetworkAccessPayload>& JsonFields();
};

// The payload of list-nodes: the nodes to list by node id; absent or empty lists every node. A
// node asked for that the host does not have is left out.
struct ListNodesPayload {
  std::vector<std::string> node_ids;
  static const base::json::Fields<ListNodesPayload>& JsonFields();
};

// The payload of the commands without input: an object without members.
struct EmptyPayload {
  static const base::json::Fields<EmptyPayload>& JsonFields();
};

// Results (agent → vpndeck).

struct NodeStatusResult {
  std::string systemd_state;
  std::string ppp_interface;
  bool route_present_actual = false;
  StringList journal_excerpt;
  static const base::json::Fields<NodeStatusResult>& JsonFields();
};

struct NodeLogsResult {
  std::string node_id;
  std::string unit_name;
  std::string source;
  // Without a value this is written as null, with an empty vector as [].
  OptionalStringList lines;
  static const base::json::Fields<NodeLogsResult>& JsonFields();
};

// One entry of the list-nodes answer; unset connection details are left out of the JSON, not sent
// as empty strings.
struct ManagedNode {
  std::string node_id;
  std::string unit_name;
  std::string host;
  std::string username;
  std::string password;  // a secret: never logged
  std::int64_t sstp_port = 0;
  std::string systemd_state;
  std::string startup_policy;
  std::string remote_subnet;
  std::string remote_gateway;
  std::string ppp_interface;
  bool route_present_actual = false;
  static const base::json::Fields<ManagedNode>& JsonFields();
};

// parseNATRulesRender fills this with designated initializers, so members it names must keep their
// relative order or it stops compiling.
struct NATRule {
  // For rules read from a table this is "nat_live_<n>", numbered by position in the text, so it
  // can change when lines are added or removed above it.
  std::string id;
  std::string node_id;
  // For rules read from a table, the text of the DNAT line.
  std::string name;
  std::string external_ip;
  std::int64_t external_port = 0;
  std::string protocol;
  std::string destination_ip;
  std::int64_t destination_port = 0;
  std::string comment;
  // False unless set; rules read from a table are set to true.
  bool enabled = false;
  static const base::json::Fields<NATRule>& JsonFields();
};

struct NATBackup {
  std::string path;
  std::string name;
  std::string created_at;
  static const base::json::Fields<NATBackup>& JsonFields();
};

struct NATApplyResult {
  std::string apply_result;
  std::string backup_path;
  std::int64_t rules_applied = 0;
  // When the apply waits for confirmation: the time (RFC 3339, UTC) the agent reverts it unless
  // confirmed. Left out otherwise.
  std::string revert_at;
  static const base::json::Fields<NATApplyResult>& JsonFields();
};

// Keeps the table in force apart from the one last applied, so the caller can compare them.
struct NATStateResult {
  std::string live_render;
  std::string last_applied_render;
  std::string latest_backup_path;
  static const base::json::Fields<NATStateResult>& JsonFields();
};

struct NetworkAccessApplyResult {
  std::string apply_result;
  std::string backup_path;
  std::string interface_name;
  std::string access_mode;
  std::int64_t rules_applied = 0;
  std::int64_t subnets_applied = 0;
  std::string revert_at;  // as in NATApplyResult
  static const base::json::Fields<NetworkAccessApplyResult>& JsonFields();
};

// Flags start false and numbers at 0, so whatever an executor cannot determine reads as "no" or 0.
struct NetworkInterface {
  std::string name;
  std::string display_name;
  bool physical = false;
  bool wireless = false;
  bool ap_capable = false;
  bool default_route = false;
  std::string oper_state;
  bool carrier = false;
  std::int64_t mtu = 0;
  std::int64_t speed_mbps = 0;
  std::string mac_address;
  StringList ipv4_cidrs;
  static const base::json::Fields<NetworkInterface>& JsonFields();
};

struct HostInterfaceMetric {
  std::string name;
  double rx_mbps = 0;
  double tx_mbps = 0;
  double total_mbps = 0;
  std::int64_t speed_mbps = 0;
  double utilization_pct = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
  // The interface's byte counters since it appeared; absent from an agent that sends none.
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
  static const base::json::Fields<HostInterfaceMetric>& JsonFields();
};

struct HostMetricsResult {
  double cpu_usage_pct = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::vector<HostInterfaceMetric> interfaces;
  static const base::json::Fields<HostMetricsResult>& JsonFields();
};

// Wire error codes of the command protocol.
inline constexpr std::string_view kCodeInvalidPayload = "invalid_payload";
// Failed create-node, update-node, delete-node and list-* commands, and commands not run because
// the client had gone.
inline constexpr std::string_view kCodeInternalError = "internal_error";
// Used by get-nat-state, apply-nat, rollback-nat and apply-network-access; list-nat-rules and
// list-nat-backups answer with internal_error instead.
inline constexpr std::string_view kCodeIptablesError = "iptables_error";
inline constexpr std::string_view kCodeHostMetricsError = "host_metrics_error";
// Failures of get-node-status and control-node-service.
inline constexpr std::string_view kCodeSystemdError = "systemd_error";
inline constexpr std::string_view kCodeJournalError = "journal_error";
// A run-node-check that failed in the executor, answered 500; a payload that does not decode is
// invalid_payload with 400.
inline constexpr std::string_view kCodeValidationFailed = "validation_failed";

}  // namespace protocol
