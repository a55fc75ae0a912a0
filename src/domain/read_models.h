// Read models built by the node queries; never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"
#include "domain/node.h"

namespace domain {

// One row of the node list.
struct NodeOverview {
  std::string ID;
  std::string Code;
  std::string DisplayName;
  std::string Host;
  std::string RemoteSubnet;
  std::string SystemdUnitName;
  std::string EffectiveStatus;
  std::string SystemdState;
  std::optional<std::string> PPPInterface;
  std::string LastErrorCode;
  bool MonitorEnabled = false;
  std::int64_t NATRulesCount = 0;
  std::int64_t Version = 0;
  base::Time UpdatedAt;

  static const base::json::Fields<NodeOverview>& JsonFields();
};

struct NodeHealthSummary {
  std::string EffectiveStatus;
  std::string SystemdState;
  std::string LastErrorCode;
  std::optional<base::Time> LastSeenAt;
  std::optional<base::Time> LastSuccessAt;

  static const base::json::Fields<NodeHealthSummary>& JsonFields();
};

struct NATSummary {
  bool Enabled = false;
  std::int64_t RulesCount = 0;

  static const base::json::Fields<NATSummary>& JsonFields();
};

// The last check the tunnel watch made of a node: the unit's state and each check that ran
// (absent when its flag is off or an earlier check already failed), and the first check that
// failed ("route_missing", "dns_unresolved", "tcp_443_unreachable", "service_inactive"…; empty
// when all passed).
struct NodeWatchCheck {
  base::Time At;
  std::string SystemdState;
  std::optional<bool> RoutePresent;
  std::optional<bool> DNSResolves;
  std::optional<bool> TCPReachable;
  std::string FailedCheck;

  static const base::json::Fields<NodeWatchCheck>& JsonFields();
};

// What the tunnel watch makes of a node. `State` is "watched"; "unwatched" when the policy
// turns every check off; "off" when the policy is disabled; "paused" while the node is stopped
// by the administrator, archived or waiting for a job.
struct NodeWatchView {
  std::string State;
  std::optional<base::Time> NextCheckAt;
  std::int64_t FailuresInRow = 0;
  std::int64_t RestartAttempts = 0;
  std::int64_t MaxRestartAttempts = 0;
  bool RestartLimitReached = false;
  std::optional<NodeWatchCheck> LastCheck;

  static const base::json::Fields<NodeWatchView>& JsonFields();
};

// One node with everything known of it.
struct NodeDetails {
  // Members named like their types: the types are spelled with their namespace.
  ::domain::Node Node;
  std::optional<NodeService> Service;
  std::optional<NodeRoute> Route;
  std::optional<NodeRuntimeState> RuntimeState;
  std::optional<::domain::MonitorPolicy> MonitorPolicy;
  NodeHealthSummary HealthSummary;
  ::domain::NATSummary NATSummary;
  // The tunnel watch's view; absent when no watch runs.
  std::optional<NodeWatchView> Watch;

  static const base::json::Fields<NodeDetails>& JsonFields();
};

}  // namespace domain
