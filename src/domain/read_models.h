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

  static const base::json::Fields<NodeDetails>& JsonFields();
};

}  // namespace domain
