// A tunnel node and its four companion records (service unit, route, runtime state, monitor
// policy), as the store keeps them and the API returns them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// One SSTP client tunnel. The password is stored and sent to the agent, never answered by the API.
struct Node {
  std::string ID;
  std::string Code;
  std::string DisplayName;
  std::string Host;
  std::int64_t SSTPPort = 0;
  std::string Username;
  std::string Password;
  std::string LifecycleStatus;
  std::string SourceOfTruthStatus;
  std::string Description;
  bool MonitorEnabled = false;
  bool NATEnabled = false;
  bool UIManaged = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeletedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<Node>& JsonFields();
  bool operator==(const Node&) const = default;
};

// The systemd unit of a node; at most one per node.
struct NodeService {
  std::string ID;
  std::string NodeID;
  std::string SystemdUnitName;
  std::string DesiredState;
  std::string StartupPolicy;
  std::string UnitTemplateVersion;
  std::string GenerationSource;
  std::string LastRenderChecksum;
  std::optional<base::Time> LastAppliedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<NodeService>& JsonFields();
  bool operator==(const NodeService&) const = default;
};

// The route of a node to its remote subnet; at most one per node.
struct NodeRoute {
  std::string ID;
  std::string NodeID;
  std::string RemoteSubnet;
  std::string RemoteGateway;
  std::string RouteApplyMode;
  bool RoutePresentExpected = false;
  bool ConflictsWithExisting = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<NodeRoute>& JsonFields();
  bool operator==(const NodeRoute&) const = default;
};

// What was last observed of a node on the host; at most one per node.
struct NodeRuntimeState {
  std::string ID;
  std::string NodeID;
  std::string SystemdState;
  std::string EffectiveStatus;
  std::optional<std::string> PPPInterface;
  std::optional<std::string> LocalTunnelIP;
  std::optional<std::string> PeerTunnelIP;
  bool RoutePresentActual = false;
  bool DNSResolves = false;
  bool TCP443Reachable = false;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  std::optional<base::Time> LastSeenAt;
  std::optional<base::Time> LastSuccessAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<NodeRuntimeState>& JsonFields();
  bool operator==(const NodeRuntimeState&) const = default;
};

// How a node is watched by the host's monitor; at most one per node.
struct MonitorPolicy {
  std::string ID;
  std::string NodeID;
  bool Enabled = false;
  std::int64_t BaseIntervalSec = 0;
  std::int64_t FailureBackoff1Sec = 0;
  std::int64_t FailureBackoff2Sec = 0;
  std::int64_t FailureBackoff3Sec = 0;
  std::int64_t MaxRestartAttempts = 0;
  bool DNSCheckEnabled = false;
  bool TCPCheckEnabled = false;
  bool RouteCheckEnabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<MonitorPolicy>& JsonFields();
  bool operator==(const MonitorPolicy&) const = default;
};

}  // namespace domain
