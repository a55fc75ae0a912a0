// Field tables of the NAT rule, policy, job, audit, event and read-model records.
#include "base/strings.h"
#include "domain/job.h"
#include "domain/nat_rule.h"
#include "domain/network_access.h"
#include "domain/read_models.h"

namespace domain {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

// The table ties each JSON key to a member by pointer, so a member can be renamed freely while a
// changed key changes the JSON. The original_ fields, the patch source and the deletion time are
// marked kOmitEmpty; the other keys take the default presence.
const Fields<NATRule>& NATRule::JsonFields() {
  // A function-local static is built on the first call, once even when threads race for it, and
  // lives until the program ends. Callers can therefore hold on to the returned reference. The
  // other tables here work the same way.
  static const Fields<NATRule> f = {
      F("id", &NATRule::ID),
      F("node_id", &NATRule::NodeID),
      F("name", &NATRule::Name),
      F("external_ip", &NATRule::ExternalIP),
      F("external_port", &NATRule::ExternalPort),
      F("protocol", &NATRule::Protocol),
      F("destination_ip", &NATRule::DestinationIP),
      F("destination_port", &NATRule::DestinationPort),
      F("purpose", &NATRule::Purpose),
      F("lifecycle_status", &NATRule::LifecycleStatus),
      F("verification_status", &NATRule::VerificationStatus),
      F("original_external_ip", &NATRule::OriginalExternalIP, kOmitEmpty),
      F("original_external_port", &NATRule::OriginalExternalPort, kOmitEmpty),
      F("original_protocol", &NATRule::OriginalProtocol, kOmitEmpty),
      F("patch_source_id", &NATRule::PatchSourceID, kOmitEmpty),
      F("sort_order", &NATRule::SortOrder),
      F("comment", &NATRule::Comment),
      F("enabled", &NATRule::Enabled),
      F("created_at", &NATRule::CreatedAt),
      F("updated_at", &NATRule::UpdatedAt),
      F("deleted_at", &NATRule::DeletedAt, kOmitEmpty),
      F("version", &NATRule::Version),
  };
  return f;
}

// The Wi-Fi settings and the time of the last apply are kOmitEmpty, so a policy with none of them
// set is written without those keys. The access mode and the mode are separate keys and are easily
// confused: access_mode and mode each have their own member.
const Fields<NetworkAccessPolicy>& NetworkAccessPolicy::JsonFields() {
  static const Fields<NetworkAccessPolicy> f = {
      F("id", &NetworkAccessPolicy::ID),
      F("enabled", &NetworkAccessPolicy::Enabled),
      F("interface_name", &NetworkAccessPolicy::InterfaceName),
      F("access_mode", &NetworkAccessPolicy::AccessMode),
      F("mode", &NetworkAccessPolicy::Mode),
      F("scope", &NetworkAccessPolicy::Scope),
      F("wifi_ssid", &NetworkAccessPolicy::WiFiSSID, kOmitEmpty),
      F("wifi_psk", &NetworkAccessPolicy::WiFiPSK, kOmitEmpty),
      F("wifi_country", &NetworkAccessPolicy::WiFiCountry, kOmitEmpty),
      F("wifi_channel", &NetworkAccessPolicy::WiFiChannel, kOmitEmpty),
      F("wifi_subnet", &NetworkAccessPolicy::WiFiSubnet, kOmitEmpty),
      F("wifi_dhcp_start", &NetworkAccessPolicy::WiFiDHCPStart, kOmitEmpty),
      F("wifi_dhcp_end", &NetworkAccessPolicy::WiFiDHCPEnd, kOmitEmpty),
      F("last_applied_at", &NetworkAccessPolicy::LastAppliedAt, kOmitEmpty),
      F("created_at", &NetworkAccessPolicy::CreatedAt),
      F("updated_at", &NetworkAccessPolicy::UpdatedAt),
      F("version", &NetworkAccessPolicy::Version),
  };
  return f;
}

// The previous target and unit, the error pair and the start and finish times are optional in the
// JSON, so a reader has to accept a job without them. The status key has the default presence and
// does not depend on them.
const Fields<Job>& Job::JsonFields() {
  static const Fields<Job> f = {
      F("id", &Job::ID),
      F("job_type", &Job::JobType),
      F("target_type", &Job::TargetType),
      F("target_id", &Job::TargetID),
      F("previous_target_id", &Job::PreviousTargetID, kOmitEmpty),
      F("previous_unit_name", &Job::PreviousUnitName, kOmitEmpty),
      F("status", &Job::Status),
      F("error_code", &Job::ErrorCode, kOmitEmpty),
      F("error_message", &Job::ErrorMessage, kOmitEmpty),
      F("started_at", &Job::StartedAt, kOmitEmpty),
      F("finished_at", &Job::FinishedAt, kOmitEmpty),
      F("created_at", &Job::CreatedAt),
      F("updated_at", &Job::UpdatedAt),
      F("version", &Job::Version),
  };
  return f;
}

const Fields<AuditLog>& AuditLog::JsonFields() {
  static const Fields<AuditLog> f = {
      F("id", &AuditLog::ID),
      F("action", &AuditLog::Action),
      F("object_type", &AuditLog::ObjectType),
      F("object_id", &AuditLog::ObjectID),
      F("result_status", &AuditLog::Result),
      F("created_at", &AuditLog::CreatedAt),
      F("reason", &AuditLog::Reason, kOmitEmpty),
      F("actor", &AuditLog::Actor, kOmitEmpty),
  };
  return f;
}

const Fields<SystemEvent>& SystemEvent::JsonFields() {
  static const Fields<SystemEvent> f = {
      F("id", &SystemEvent::ID),
      F("source", &SystemEvent::Source),
      F("severity", &SystemEvent::Severity),
      F("event_type", &SystemEvent::EventType),
      F("title", &SystemEvent::Title),
      F("message", &SystemEvent::Message),
      F("created_at", &SystemEvent::CreatedAt),
      F("node_id", &SystemEvent::NodeID, kOmitEmpty),
  };
  return f;
}

// Two kinds of absence meet here: ppp_interface is written as null when the node has none, while
// an empty last_error_code leaves its key out. A client has to test the first for null and the
// second for a missing key.
const Fields<NodeOverview>& NodeOverview::JsonFields() {
  static const Fields<NodeOverview> f = {
      F("id", &NodeOverview::ID),
      F("code", &NodeOverview::Code),
      F("display_name", &NodeOverview::DisplayName),
      F("host", &NodeOverview::Host),
      F("remote_subnet", &NodeOverview::RemoteSubnet),
      F("systemd_unit_name", &NodeOverview::SystemdUnitName),
      F("effective_status", &NodeOverview::EffectiveStatus),
      F("systemd_state", &NodeOverview::SystemdState),
      F("ppp_interface", &NodeOverview::PPPInterface, kNullWhenAbsent),
      F("last_error_code", &NodeOverview::LastErrorCode, kOmitEmpty),
      F("monitor_enabled", &NodeOverview::MonitorEnabled),
      F("nat_rules_count", &NodeOverview::NATRulesCount),
      F("version", &NodeOverview::Version),
      F("updated_at", &NodeOverview::UpdatedAt),
  };
  return f;
}

// Both times are kNullWhenAbsent, so their keys stay in the JSON even for a node that has never
// been seen. The three text keys are spelled as in the node overview, so a renamed key has to
// change in both tables.
const Fields<NodeHealthSummary>& NodeHealthSummary::JsonFields() {
  static const Fields<NodeHealthSummary> f = {
      F("effective_status", &NodeHealthSummary::EffectiveStatus),
      F("systemd_state", &NodeHealthSummary::SystemdState),
      F("last_error_code", &NodeHealthSummary::LastErrorCode, kOmitEmpty),
      F("last_seen_at", &NodeHealthSummary::LastSeenAt, kNullWhenAbsent),
      F("last_success_at", &NodeHealthSummary::LastSuccessAt, kNullWhenAbsent),
  };
  return f;
}

// Both values are plain members with defaults, so an untouched summary reads as not enabled with 0
// rules.
const Fields<NATSummary>& NATSummary::JsonFields() {
  static const Fields<NATSummary> f = {
      F("enabled", &NATSummary::Enabled),
      F("rules_count", &NATSummary::RulesCount),
  };
  return f;
}

const Fields<NodeDetails>& NodeDetails::JsonFields() {
  static const Fields<NodeDetails> f = {
      F("node", &NodeDetails::Node),
      F("service", &NodeDetails::Service, kOmitEmpty),
      F("route", &NodeDetails::Route, kOmitEmpty),
      F("runtime_state", &NodeDetails::RuntimeState, kOmitEmpty),
      F("monitor_policy", &NodeDetails::MonitorPolicy, kOmitEmpty),
      F("health_summary", &NodeDetails::HealthSummary),
      F("nat_summary", &NodeDetails::NATSummary),
      F("watch", &NodeDetails::Watch, kOmitEmpty),
  };
  return f;
}

const Fields<NodeWatchCheck>& NodeWatchCheck::JsonFields() {
  static const Fields<NodeWatchCheck> f = {
      F("at", &NodeWatchCheck::At),
      F("systemd_state", &NodeWatchCheck::SystemdState),
      F("route_present", &NodeWatchCheck::RoutePresent, kNullWhenAbsent),
      F("dns_resolves", &NodeWatchCheck::DNSResolves, kNullWhenAbsent),
      F("tcp_reachable", &NodeWatchCheck::TCPReachable, kNullWhenAbsent),
      F("failed_check", &NodeWatchCheck::FailedCheck, kOmitEmpty),
  };
  return f;
}

const Fields<NodeWatchView>& NodeWatchView::JsonFields() {
  static const Fields<NodeWatchView> f = {
      F("state", &NodeWatchView::State),
      F("next_check_at", &NodeWatchView::NextCheckAt, kNullWhenAbsent),
      F("failures_in_row", &NodeWatchView::FailuresInRow),
      F("restart_attempts", &NodeWatchView::RestartAttempts),
      F("max_restart_attempts", &NodeWatchView::MaxRestartAttempts),
      F("restart_limit_reached", &NodeWatchView::RestartLimitReached),
      F("last_check", &NodeWatchView::LastCheck, kNullWhenAbsent),
  };
  return f;
}

// The id is only as unique as the time passed in: two calls with the same nanosecond count give
// the same id. A time of 1500 nanoseconds gives "job_1500".
std::string JobID(const base::Time& now) { return "job_" + std::to_string(now.UnixNano()); }

// The prefix keeps this id apart from a job's id made from the same time, so one time value can
// serve both.
std::string AuditID(const base::Time& now) { return "audit_" + std::to_string(now.UnixNano()); }

std::string EventID(const base::Time& now) { return "event_" + std::to_string(now.UnixNano()); }

// Replaces every dot, not just the first: "network.access.apply" gives
// "network_access_apply_failed". An empty type gives "_failed".
std::string JobErrorCode(std::string_view job_type) {
  return base::ReplaceAll(job_type, ".", "_") + "_failed";
}

}  // namespace domain
