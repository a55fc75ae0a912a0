// What the metrics page says of each node, joined from the store and the agent's live report
// the way the node list joins them (usecase/node/live_merge.h): every node the agent reports,
// completed with what the store holds of it, and every stored node it does not report; the
// system's own units never. Pure: the caller reads the store and the agent and hands both in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "domain/host_records.h"
#include "domain/node_aggregate.h"

namespace usecase::metrics {

// The effective statuses a node's status series name; any other status reads "unknown".
inline constexpr std::array<std::string_view, 9> kNodeStatuses = {
    "healthy",       "degraded", "activating", "inactive", "stopped",
    "pending_apply", "archived", "error",      "unknown"};

struct NodeFacts {
  std::string id;
  // The operator's code when the node is stored, else the node id (the live report's only name).
  std::string code;
  std::string_view status;  // one of kNodeStatuses
  bool route_present = false;
  std::optional<base::Time> last_success;
  std::string ppp_interface;  // empty when none is known
};

// One row per node id, ordered by id. A live node's status is the one its details show
// (derived from the live unit, "stopped" under the administrator's stop); a stored-only node's
// is its stored runtime state's, "stopped" under that stop too. A node healthy in the live
// report last succeeded `now`.
std::vector<NodeFacts> JoinNodeFacts(const std::vector<domain::NodeAggregate>& stored,
                                     const std::vector<domain::LiveNode>& live,
                                     const base::Time& now);

}  // namespace usecase::metrics
