#include "usecase/node/query_service.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "storage/repository/errors.h"

namespace usecase::node {
namespace {

// Reads one optional companion record into `slot`: not-found leaves it empty.
template <class Repo, class T>
base::Status tryGet(const std::shared_ptr<Repo>& repo, const base::ContextPtr& ctx,
                    const std::string& nodeID, std::optional<T>& slot) {
  if (!repo) return base::Ok();
  auto r = repo->GetByNode(ctx, nodeID);
  if (r) {
    slot = std::move(r).value();
    return base::Ok();
  }
  if (base::Is(r.error(), repository::ErrNotFound)) return base::Ok();
  return base::Fail(r.error());
}

}  // namespace

QueryService::QueryService(std::shared_ptr<repository::NodeRepository> nodes,
                           std::shared_ptr<repository::NodeServiceRepository> services,
                           std::shared_ptr<repository::NodeRouteRepository> routes,
                           std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes,
                           std::shared_ptr<repository::MonitorPolicyRepository> monitors,
                           std::shared_ptr<repository::NATRuleRepository> natRules,
                           std::shared_ptr<agentclient::Client> agent,
                           std::shared_ptr<const base::Clock> clock)
    : nodes_(std::move(nodes)),
      services_(std::move(services)),
      routes_(std::move(routes)),
      runtimes_(std::move(runtimes)),
      monitors_(std::move(monitors)),
      natRules_(std::move(natRules)),
      agent_(std::move(agent)),
      clock_(std::move(clock)) {}

base::Result<std::vector<domain::NodeOverview>> QueryService::List(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto stored, loadStoredAggregates(ctx));
  LiveState live;
  if (auto r = loadLiveState(ctx); r) {
    live = std::move(r).value();
  } else if (stored.empty()) {
    return base::Fail(r.error());
  }

  const base::Time now = clock_->Now();
  std::vector<domain::NodeOverview> rows;
  std::set<std::string> liveIDs;
  const storedNodeAggregate none;
  for (const protocol::ManagedNode& l : live.Nodes) {
    liveIDs.insert(l.node_id);
    auto it = stored.find(l.node_id);
    auto count = live.NATCounts.find(l.node_id);
    rows.push_back(buildLiveNodeOverview(l, it == stored.end() ? none : it->second,
                                         count == live.NATCounts.end() ? 0 : count->second, now));
  }
  for (const auto& [id, aggregate] : stored) {
    if (!liveIDs.contains(id)) rows.push_back(buildNodeOverview(aggregate));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.DisplayName, a.ID) < std::tie(b.DisplayName, b.ID);
  });
  return rows;
}

base::Result<domain::NodeDetails> QueryService::GetDetails(const base::ContextPtr& ctx,
                                                           const std::string& nodeID) {
  if (isReservedManagedNode(nodeID, "")) return base::Fail(repository::ErrNotFound);
  ASSIGN_OR_RETURN(storedNodeAggregate stored, loadStoredAggregate(ctx, nodeID));

  const protocol::ManagedNode* found = nullptr;
  LiveState live;
  if (auto r = loadLiveState(ctx); r) {
    live = std::move(r).value();
    for (const protocol::ManagedNode& l : live.Nodes) {
      if (l.node_id == nodeID) {
        found = &l;
        break;
      }
    }
  } else if (!stored.Present()) {
    return base::Fail(r.error());
  }

  domain::NodeDetails details;
  if (found != nullptr) {
    auto count = live.NATCounts.find(nodeID);
    details = buildLiveNodeDetails(
        *found, stored, count == live.NATCounts.end() ? 0 : count->second, clock_->Now());
  } else if (stored.Present()) {
    details = buildNodeDetails(std::move(stored));
  } else {
    return base::Fail(repository::ErrNotFound);
  }
  // The tunnel password is a secret: it goes to the agent, never into an answer.
  details.Node.Password.clear();
  return details;
}

base::Result<std::map<std::string, storedNodeAggregate>> QueryService::loadStoredAggregates(
    const base::ContextPtr& ctx) {
  std::map<std::string, storedNodeAggregate> out;
  if (!nodes_) return out;
  ASSIGN_OR_RETURN(std::vector<domain::Node> nodes, nodes_->List(ctx));
  for (const domain::Node& n : nodes) {
    if (isReservedManagedNode(n.ID, "")) continue;
    ASSIGN_OR_RETURN(storedNodeAggregate a, loadStoredAggregate(ctx, n.ID));
    if (a.Present()) out.emplace(n.ID, std::move(a));
  }
  return out;
}

base::Result<storedNodeAggregate> QueryService::loadStoredAggregate(const base::ContextPtr& ctx,
                                                                    const std::string& nodeID) {
  storedNodeAggregate a;
  if (!nodes_) return a;
  auto node = nodes_->Get(ctx, nodeID);
  if (!node) {
    if (base::Is(node.error(), repository::ErrNotFound)) return a;
    return base::Fail(node.error());
  }
  a.Node = std::move(node).value();
  RETURN_IF_ERROR(tryGet(services_, ctx, nodeID, a.Service));
  RETURN_IF_ERROR(tryGet(routes_, ctx, nodeID, a.Route));
  RETURN_IF_ERROR(tryGet(runtimes_, ctx, nodeID, a.RuntimeState));
  RETURN_IF_ERROR(tryGet(monitors_, ctx, nodeID, a.MonitorPolicy));
  if (natRules_) {
    ASSIGN_OR_RETURN(a.NATRulesCount, natRules_->CountByNode(ctx, nodeID));
  }
  return a;
}

base::Result<QueryService::LiveState> QueryService::loadLiveState(const base::ContextPtr& ctx) {
  LiveState live;
  if (!agent_) return live;
  ASSIGN_OR_RETURN(std::vector<protocol::ManagedNode> nodes,
                   agent_->ListNodes(ctx, "node-live-list"));
  for (protocol::ManagedNode& n : nodes) {
    if (!isReservedManagedNode(n.node_id, n.unit_name)) live.Nodes.push_back(std::move(n));
  }
  // Without the live rules only the counts are lost, so that failure is not reported.
  if (auto rules = agent_->ListNATRules(ctx, "node-live-nat-count"); rules) {
    live.NATCounts = countLiveNATRulesByNode(*rules, live.Nodes);
  }
  return live;
}

}  // namespace usecase::node
