// The pure half of the node queries: which units are the system's own, and how the read models
// of the API are built from a stored node, from a live one joined with what the store holds of
// it (domain::NodeAggregate::FromLive), and with the administrator's stop that keeps a node
// reading "stopped". Nothing here reads the store or the agent; QueryService gathers the inputs
// and hands them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "domain/host_records.h"
#include "domain/node.h"
#include "domain/node_aggregate.h"
#include "domain/node_status.h"
#include "domain/read_models.h"

namespace usecase::node {

using domain::deriveLiveEffectiveStatus;
using domain::deriveLiveLastError;
using domain::hasStoppedOverride;
using domain::isStoppedOverride;
using domain::liveDesiredState;
using domain::liveLifecycleStatus;
using domain::prettyDisplayName;

// One stored node with whatever companion records the store has for it, and the number of its
// stored port forwards. An aggregate with an empty node id stands for "nothing stored".
struct storedNodeAggregate {
  domain::NodeAggregate Aggregate;
  std::int64_t NATRulesCount = 0;

  bool Present() const { return !Aggregate.node.ID.empty(); }
};

// The agent's own, vpndeck's and the tunnel monitor's services, which are never nodes:
// matched by node id ("hostkeep", "sstp_hostkeep", ...) or unit name ("hostkeep.service", ...),
// ignoring case and surrounding white space.
bool isReservedManagedNode(std::string_view node_id, std::string_view unit_name);

// Shows an administrator's stop on the node ("disabled") and its runtime state ("stopped",
// filling empty state and error fields). Needs a service; does nothing without one.
void applyStoppedOverride(domain::Node& node, const std::optional<domain::NodeService>& service,
                          std::optional<domain::NodeRuntimeState>& runtime);

// The live node whose remote subnet holds the rule's destination address, first in the
// agent's order; "" when the destination is no address or no subnet holds it.
std::string inferLiveNodeIDByDestination(const domain::LiveNATRule& rule,
                                         const std::vector<domain::LiveNode>& nodes);
std::map<std::string, std::int64_t> countLiveNATRulesByNode(
    const std::vector<domain::LiveNATRule>& rules, const std::vector<domain::LiveNode>& nodes);

// A stored node that the agent does not report, shown from the store alone.
domain::NodeOverview buildNodeOverview(const storedNodeAggregate& stored);
domain::NodeDetails buildNodeDetails(storedNodeAggregate stored);
// A node the agent reports, completed with what the store holds (`stored` may be empty).
// `now` stamps what the live report observes.
domain::NodeDetails buildLiveNodeDetails(const domain::LiveNode& live,
                                         const storedNodeAggregate& stored,
                                         std::int64_t live_nat_count, const base::Time& now);
// The list's row of a live node: the fields of its details that a row shows.
domain::NodeOverview buildLiveNodeOverview(const domain::LiveNode& live,
                                           const storedNodeAggregate& stored,
                                           std::int64_t live_nat_count, const base::Time& now);

}  // namespace usecase::node
