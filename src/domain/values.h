// The closed value sets of the records (open ones list their known values), as named constants.
#pragma once

#include <string_view>

namespace domain {

// Node lifecycle_status.
inline constexpr std::string_view kNodePlanned = "planned";
// The constants are views of string literals, which live as long as the program, so a view can be
// kept; a record that owns its text needs a std::string made from it, as the status functions do.
// This is the lifecycle a live unit gets when it is neither disabled at boot nor inactive.
inline constexpr std::string_view kNodeActive = "active";
// The same text also appears among the systemd states and the effective statuses. Choose the
// constant by the field it is stored in, so that one set can change without the others.
inline constexpr std::string_view kNodeInactive = "inactive";
// Given to a live unit that is inactive, even when its startup policy is "enabled".
inline constexpr std::string_view kNodeDisabled = "disabled";
// Node lifecycle, effective status, last error and rule lifecycle each have their own "archived"
// constant.
inline constexpr std::string_view kNodeArchived = "archived";

// Node source_of_truth_status.
inline constexpr std::string_view kSourceUIDesiredState = "ui_desired_state";
inline constexpr std::string_view kSourceImportedUnverified = "imported_unverified";
inline constexpr std::string_view kSourceImportedLive = "imported_live";
// Spelled with an underscore, while the template version kTemplateLiveHost has a hyphen; the two
// do not compare equal.
inline constexpr std::string_view kSourceLiveHost = "live_host";

// Service desired_state and startup_policy.
inline constexpr std::string_view kDesiredRunning = "running";
// A live unit gets this unless its state is active or activating. In the service record it also
// counts as the administrator's stop.
inline constexpr std::string_view kDesiredStopped = "stopped";
inline constexpr std::string_view kStartupEnabled = "enabled";
// Looked for inside the policy text after lower-casing, so it has to stay in lower case or the
// search finds nothing.
inline constexpr std::string_view kStartupDisabled = "disabled";

// Service unit_template_version.
inline constexpr std::string_view kTemplateUI = "ui-v1";
inline constexpr std::string_view kTemplateDiscovery = "discovery-v1";
// The words are in the opposite order to the generation source "live_import", so neither can be
// built from the other.
inline constexpr std::string_view kTemplateImportLive = "import-live-v1";
inline constexpr std::string_view kTemplateLiveHost = "live-host";

// Service generation_source.
inline constexpr std::string_view kGenPanelCreate = "panel_create";
inline constexpr std::string_view kGenPanelUpdate = "panel_update";
inline constexpr std::string_view kGenDiscoveryImport = "discovery_import";
inline constexpr std::string_view kGenLiveImport = "live_import";
inline constexpr std::string_view kGenLiveScan = "live_scan";

// Route route_apply_mode (open; known values).
inline constexpr std::string_view kRouteServiceExecStartPost = "service_execstartpost";
inline constexpr std::string_view kRouteCustomScript = "custom_route_script";
inline constexpr std::string_view kRouteAgentLive = "agent_live";

// Runtime systemd_state values vpndeck reads or writes (open set).
inline constexpr std::string_view kSystemdActive = "active";
// The live lifecycle becomes disabled for this state, while the live effective status has its own
// value for it and does not fall to error.
inline constexpr std::string_view kSystemdInactive = "inactive";
inline constexpr std::string_view kSystemdActivating = "activating";
// Grouped with the states that read as connecting, not with the inactive one.
inline constexpr std::string_view kSystemdDeactivating = "deactivating";
inline constexpr std::string_view kSystemdReloading = "reloading";
// In systemd this is a service's sub-state, reported while the unit waits to be started again, so
// it stands beside the main states here.
inline constexpr std::string_view kSystemdAutoRestart = "auto-restart";
// Gives the same last error as an empty state, and the effective status error.
inline constexpr std::string_view kSystemdUnknown = "unknown";

// Runtime effective_status.
inline constexpr std::string_view kStatusHealthy = "healthy";
// The unit runs but its route is absent; the matching last error is route_missing.
inline constexpr std::string_view kStatusDegraded = "degraded";
// Covers four systemd states, so it does not show which of them the unit is in.
inline constexpr std::string_view kStatusActivating = "activating";
inline constexpr std::string_view kStatusInactive = "inactive";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusPendingApply = "pending_apply";
inline constexpr std::string_view kStatusArchived = "archived";
// The live status falls back to this for a state that it does not recognise, "failed" among them.
inline constexpr std::string_view kStatusError = "error";

// Runtime last_error_code.
inline constexpr std::string_view kErrAwaitingApply = "awaiting_apply";
inline constexpr std::string_view kErrAwaitingDelete = "awaiting_delete";
inline constexpr std::string_view kErrArchived = "archived";
inline constexpr std::string_view kErrAdminOverrideStopped = "admin_override_stopped";
inline constexpr std::string_view kErrAgentApplyFailed = "agent_apply_failed";
inline constexpr std::string_view kErrServiceInactive = "service_inactive";
inline constexpr std::string_view kErrServiceConnecting = "service_connecting";
inline constexpr std::string_view kErrServiceStateUnknown = "service_state_unknown";
inline constexpr std::string_view kErrRouteMissing = "route_missing";
inline constexpr std::string_view kErrRouteMismatch = "route_mismatch";
inline constexpr std::string_view kErrDNSUnresolved = "dns_unresolved";
inline constexpr std::string_view kErrTCP443Unreachable = "tcp_443_unreachable";
// The tunnel watch gave up restarting the node in this failure episode (usecase/watch).
inline constexpr std::string_view kErrRestartLimitReached = "restart_limit_reached";

// NAT rule lifecycle_status and verification_status.
inline constexpr std::string_view kRuleActive = "active";
inline constexpr std::string_view kRuleArchived = "archived";
// The same text as the effective status kStatusPendingApply, but stored in a rule's verification
// status.
inline constexpr std::string_view kVerifyPendingApply = "pending_apply";
inline constexpr std::string_view kVerifyApplied = "applied";
inline constexpr std::string_view kVerifyDrift = "drift";

// Network access policy.
inline constexpr std::string_view kNetworkAccessPolicyID = "network_access_policy";
inline constexpr std::string_view kAccessWired = "wired";
inline constexpr std::string_view kAccessWiFiAP = "wifi_ap";
inline constexpr std::string_view kModeNAT = "nat";
inline constexpr std::string_view kModeRouted = "routed";
inline constexpr std::string_view kScopeAllLiveSSTPRoutes = "all_live_sstp_routes";

// Job job_type.
inline constexpr std::string_view kJobNodeCreate = "node.create";
inline constexpr std::string_view kJobNodeUpdate = "node.update";
inline constexpr std::string_view kJobNodeArchive = "node.archive";
inline constexpr std::string_view kJobNodeDelete = "node.delete";
inline constexpr std::string_view kJobNodeStart = "node.start";
inline constexpr std::string_view kJobNodeStop = "node.stop";
inline constexpr std::string_view kJobNodeRestart = "node.restart";
inline constexpr std::string_view kJobNodeCheck = "node.check";
inline constexpr std::string_view kJobNATApply = "nat.apply";
inline constexpr std::string_view kJobNATRollback = "nat.rollback";
inline constexpr std::string_view kJobNATCreate = "nat.create";
inline constexpr std::string_view kJobNATUpdate = "nat.update";
inline constexpr std::string_view kJobNATArchive = "nat.archive";
// Has two dots, and both are replaced in the error code.
inline constexpr std::string_view kJobNetworkAccessApply = "network.access.apply";

// Job target_type.
inline constexpr std::string_view kTargetNode = "node";
inline constexpr std::string_view kTargetNATRuleset = "nat_ruleset";
inline constexpr std::string_view kTargetNATRule = "nat_rule";
// Shorter than the audit object type "network_access_policy", so a job's target type cannot be
// copied into an audit record for this case.
inline constexpr std::string_view kTargetNetworkAccess = "network_access";

// Job status.
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";

// Audit action (besides the job types), object_type and result_status.
inline constexpr std::string_view kAuditNetworkAccessUpdate = "network.access.update";
inline constexpr std::string_view kAuditSystemImportLive = "system.import_live";
inline constexpr std::string_view kObjectNode = "node";
inline constexpr std::string_view kObjectNATRule = "nat_rule";
inline constexpr std::string_view kObjectNATRuleset = "nat_ruleset";
// Equal in text to the policy's id, though one names a kind of object and the other a single
// record.
inline constexpr std::string_view kObjectNetworkAccessPolicy = "network_access_policy";
inline constexpr std::string_view kObjectSystem = "system";
inline constexpr std::string_view kAuditAccepted = "accepted";

// System events the tunnel watch writes: source, severities and event types.
inline constexpr std::string_view kEventSourceWatch = "watch";
inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityError = "error";
inline constexpr std::string_view kEventNodeDown = "node_down";
inline constexpr std::string_view kEventNodeRecovered = "node_recovered";
inline constexpr std::string_view kEventRestartQueued = "restart_queued";
inline constexpr std::string_view kEventRestartLimitReached = "restart_limit_reached";
inline constexpr std::string_view kEventUplinkDown = "uplink_down";
inline constexpr std::string_view kEventUplinkBack = "uplink_back";

}  // namespace domain
