// The store file's layout: the names of the top-level buckets, of the index buckets inside
// "idx", and of the meta keys with the versions this build writes. Bucket names are part of
// the file format; never rename one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kvstore {

inline constexpr std::string_view kMetaBucket = "meta";
inline constexpr std::string_view kNodesBucket = "nodes";
inline constexpr std::string_view kNodeServicesBucket = "node_services";
inline constexpr std::string_view kNodeRoutesBucket = "node_routes";
inline constexpr std::string_view kNodeRuntimeStateBucket = "node_runtime_state";
inline constexpr std::string_view kMonitorPoliciesBucket = "monitor_policies";
inline constexpr std::string_view kNATRulesBucket = "nat_rules";
inline constexpr std::string_view kNetworkAccessBucket = "network_access";
inline constexpr std::string_view kJobsBucket = "jobs";
inline constexpr std::string_view kAuditLogsBucket = "audit_logs";
inline constexpr std::string_view kSystemEventsBucket = "system_events";
inline constexpr std::string_view kAPITokensBucket = "api_tokens";
inline constexpr std::string_view kIndexBucket = "idx";
// The change that waits for confirmation and the host's last revert.
inline constexpr std::string_view kPendingChangesBucket = "pending_changes";
// Made by the traffic history's first write, not by the open: a store that never sampled
// traffic holds no such bucket.
inline constexpr std::string_view kTrafficHistoryBucket = "traffic_history";

// Index buckets inside "idx".
inline constexpr std::string_view kServicesByNode = "node_services_by_node";
inline constexpr std::string_view kServicesByUnitName = "node_services_by_unit_name";
inline constexpr std::string_view kRoutesByNode = "node_routes_by_node";
inline constexpr std::string_view kRoutesBySubnet = "node_routes_by_subnet";
inline constexpr std::string_view kRuntimeByNode = "node_runtime_state_by_node";
inline constexpr std::string_view kRuntimeByEffectiveStatus =
    "node_runtime_state_by_effective_status";
inline constexpr std::string_view kMonitorPoliciesByNode = "monitor_policies_by_node";
inline constexpr std::string_view kNATRulesByNode = "nat_rules_by_node";
inline constexpr std::string_view kNATRulesByExtPort = "nat_rules_by_ext_port";
inline constexpr std::string_view kNATRulesByVerificationStatus =
    "nat_rules_by_verification_status";
inline constexpr std::string_view kNATRulesByLifecycleStatus = "nat_rules_by_lifecycle_status";

// In the order in which every open creates the missing ones.
inline constexpr std::array<std::string_view, 14> kTopLevelBuckets = {
    kMetaBucket,
    kNodesBucket,
    kNodeServicesBucket,
    kNodeRoutesBucket,
    kNodeRuntimeStateBucket,
    kMonitorPoliciesBucket,
    kNATRulesBucket,
    kNetworkAccessBucket,
    kJobsBucket,
    kAuditLogsBucket,
    kSystemEventsBucket,
    kIndexBucket,
    kPendingChangesBucket,
    kAPITokensBucket,
};
inline constexpr std::array<std::string_view, 11> kIndexBuckets = {
    kServicesByNode,
    kServicesByUnitName,
    kRoutesByNode,
    kRoutesBySubnet,
    kRuntimeByNode,
    kRuntimeByEffectiveStatus,
    kMonitorPoliciesByNode,
    kNATRulesByNode,
    kNATRulesByExtPort,
    kNATRulesByVerificationStatus,
    kNATRulesByLifecycleStatus,
};

// The single key of the network access policy in its bucket, whatever the policy's id.
inline constexpr std::string_view kPolicyKey = "policy";

inline constexpr std::string_view kSchemaVersionKey = "schema_version";
inline constexpr std::string_view kStorageModelVersionKey = "storage_model_version";
inline constexpr std::int64_t kSchemaVersion = 1;
inline constexpr std::int64_t kStorageModelVersion = 4;

}  // namespace kvstore
