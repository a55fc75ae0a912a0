// The pure half of the node queries: how a node the agent reports live is joined with what the
// store holds for the same node id, how statuses are derived from the unit's state, and the
// administrator's stop that keeps a node reading "stopped". Nothing here reads the store or the
// agent; QueryService gathers the inputs and hands them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/records.h"
#include "base/time.h"
#include "domain/node.h"
#include "domain/read_models.h"

namespace usecase::node {

// One stored node with whatever companion records the store has for it. An aggregate with an
// empty node id stands for "nothing stored".
struct storedNodeAggregate {
  domain::Node Node;
  std::optional<domain::NodeService> Service;
  std::optional<domain::NodeRoute> Route;
  std::optional<domain::NodeRuntimeState> RuntimeState;
  std::optional<domain::MonitorPolicy> MonitorPolicy;
  std::int64_t NATRulesCount = 0;

  bool Present() const { return !Node.ID.empty(); }
};

// The agent's own, the controller's and the tunnel monitor's services, which are never nodes:
// matched by node id ("hostkeep", "sstp_hostkeep", ...) or unit name ("hostkeep.service", ...),
// ignoring case and surrounding white space.
bool isReservedManagedNode(std::string_view node_id, std::string_view unit_name);

// healthy / degraded / inactive / activating / error from the unit's state and the route.
std::string deriveLiveEffectiveStatus(std::string_view systemd_state, bool route_present);

struct LiveLastError {
  std::string Code, Message;  // both empty when the node is healthy
};
LiveLastError deriveLiveLastError(std::string_view systemd_state, bool route_present);

// "disabled" when the unit is not started at boot or is inactive, else "active".
std::string liveLifecycleStatus(const protocol::ManagedNode& live);
// "running" for an active or activating unit, else "stopped".
std::string liveDesiredState(const protocol::ManagedNode& live);
// The unit name without ".service" and "sstp": "sstpOfficeMain.service" -> "OfficeMain".
std::string prettyDisplayName(std::string_view unit_name);

// The administrator stopped the node: the service is to be stopped or not started at boot.
bool isStoppedOverride(std::string_view desired_state, std::string_view startup_policy);
bool hasStoppedOverride(const domain::NodeService& service);
// Shows an administrator's stop on the node ("disabled") and its runtime state ("stopped",
// filling empty state and error fields). Needs a service; does nothing without one.
void applyStoppedOverride(domain::Node& node, const std::optional<domain::NodeService>& service,
                          std::optional<domain::NodeRuntimeState>& runtime);

// The live node whose remote subnet holds the rule's destination address, first in the
// agent's order; "" when the destination is no address or no subnet holds it.
std::string inferLiveNodeIDByDestination(const protocol::NATRule& rule,
                                         const std::vector<protocol::ManagedNode>& nodes);
std::map<std::string, std::int64_t> countLiveNATRulesByNode(
    const std::vector<protocol::NATRule>& rules, const std::vector<protocol::ManagedNode>& nodes);

// A stored node that the agent does not report, shown from the store alone.
domain::NodeOverview buildNodeOverview(const storedNodeAggregate& stored);
domain::NodeDetails buildNodeDetails(storedNodeAggregate stored);
// A node the agent reports, completed with what the store holds (`stored` may be empty).
// `now` stamps what the live report observes.
domain::NodeDetails buildLiveNodeDetails(const protocol::ManagedNode& live,
                                         const storedNodeAggregate& stored,
                                         std::int64_t live_nat_count, const base::Time& now);
// The list's row of a live node: the fields of buildLiveNodeDetails' answer that a row shows.
domain::NodeOverview buildLiveNodeOverview(const protocol::ManagedNode& live,
                                           const storedNodeAggregate& stored,
                                           std::int64_t live_nat_count, const base::Time& now);

}  // namespace usecase::node
