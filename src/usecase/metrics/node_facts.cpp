#include "usecase/metrics/node_facts.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "domain/node_status.h"
#include "domain/values.h"
#include "usecase/node/live_merge.h"

namespace usecase::metrics {
namespace {

std::string_view knownStatus(std::string_view status) {
  for (std::string_view known : kNodeStatuses) {
    if (status == known) return known;
  }
  return kNodeStatuses.back();
}

std::string codeOf(const domain::NodeAggregate* stored, const std::string& id) {
  if (stored != nullptr && !base::TrimSpace(stored->node.Code).empty()) return stored->node.Code;
  return id;
}

NodeFacts storedFacts(const domain::NodeAggregate& a) {
  NodeFacts f{.id = a.ID(), .code = codeOf(&a, a.ID())};
  std::string_view status;
  if (a.runtime) {
    const bool stopped = a.service && domain::hasStoppedOverride(*a.service);
    status = stopped ? domain::kStatusStopped : std::string_view(a.runtime->EffectiveStatus);
    f.route_present = a.runtime->RoutePresentActual;
    f.last_success = a.runtime->LastSuccessAt;
    f.ppp_interface = base::TrimSpaceCopy(a.runtime->PPPInterface.value_or(""));
  }
  f.status = knownStatus(status);
  return f;
}

NodeFacts liveFacts(const domain::LiveNode& l, const domain::NodeAggregate* stored,
                    const base::Time& now) {
  // The fields the node's list row shows, built by the same merge.
  domain::NodeAggregate a = domain::NodeAggregate::FromLive(l, stored, now, /*row_only=*/true);
  node::applyStoppedOverride(a.node, a.service, a.runtime);
  NodeFacts f{.id = l.NodeID, .code = codeOf(stored, l.NodeID)};
  f.status = knownStatus(a.runtime->EffectiveStatus);
  f.route_present = l.RoutePresentActual;
  if (domain::deriveLiveEffectiveStatus(l.SystemdState, l.RoutePresentActual) ==
      domain::kStatusHealthy) {
    f.last_success = now;
  } else if (stored != nullptr && stored->runtime) {
    f.last_success = stored->runtime->LastSuccessAt;
  }
  f.ppp_interface = a.runtime->PPPInterface.value_or("");
  return f;
}

}  // namespace

std::vector<NodeFacts> JoinNodeFacts(const std::vector<domain::NodeAggregate>& stored,
                                     const std::vector<domain::LiveNode>& live,
                                     const base::Time& now) {
  std::map<std::string_view, const domain::NodeAggregate*> by_id;
  for (const domain::NodeAggregate& a : stored) {
    if (!node::isReservedManagedNode(a.ID(), "")) by_id.emplace(a.ID(), &a);
  }
  std::vector<NodeFacts> rows;
  rows.reserve(by_id.size() + live.size());
  // A node id twice in the live report would give two series of one name: the first counts.
  std::set<std::string_view> live_ids;
  for (const domain::LiveNode& l : live) {
    if (node::isReservedManagedNode(l.NodeID, l.UnitName) || !live_ids.insert(l.NodeID).second) {
      continue;
    }
    auto found = by_id.find(l.NodeID);
    rows.push_back(liveFacts(l, found == by_id.end() ? nullptr : found->second, now));
  }
  for (const auto& [id, a] : by_id) {
    if (!live_ids.contains(id)) rows.push_back(storedFacts(*a));
  }
  std::sort(rows.begin(), rows.end(),
            [](const NodeFacts& a, const NodeFacts& b) { return a.id < b.id; });
  return rows;
}

}  // namespace usecase::metrics
