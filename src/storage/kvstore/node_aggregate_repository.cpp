#include "storage/kvstore/node_aggregate_repository.h"

#include <optional>
#include <utility>

#include "storage/kvstore/companion_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/traffic_history_repository.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

// The node's record of a kind, or nothing when none is stored.
template <class T>
base::Status loadCompanion(CompanionRepository<T> repo, const base::ContextPtr& ctx,
                           std::string_view node_id, std::optional<T>& slot) {
  auto r = repo.GetByNode(ctx, node_id);
  if (r) {
    slot = std::move(r).value();
    return base::Ok();
  }
  // Only "not found" counts as an absent companion, and it leaves the slot as it was. Any other
  // error fails the load, so that an unreadable record is not taken for a missing one.
  if (base::Is(r.error(), repository::ErrNotFound)) return base::Ok();
  return base::Fail(r.error());
}

// Moves the record out but leaves its map entry in place, so each node id should be taken only
// once; a second call would return a moved-from record.
template <class T>
std::optional<T> takeByNode(RecordsByNode<T>& records, const std::string& node_id) {
  auto it = records.find(node_id);
  if (it == records.end()) return std::nullopt;
  return std::move(it->second);
}

// One companion of a save: the stored one goes when the new aggregate lacks it or the node
// moves to another id (before its successor is written, so that the successor can take its
// unique key), and the new one is written unless it is the stored one unchanged.
template <class T>
base::Status saveCompanion(CompanionRepository<T> repo, const base::ContextPtr& ctx,
                           const std::string& old_id, bool rename, const std::optional<T>* had,
                           const std::optional<T>& has) {
  // A null pointer (no earlier aggregate) and a pointer to an empty optional both mean that
  // nothing is stored.
  const bool stored = had != nullptr && had->has_value();
  if (stored && (rename || !has)) RETURN_IF_ERROR(repo.DeleteByNode(ctx, old_id));
  // The order of the tests matters: **had is reached only when a record is stored. A stored record
  // that is unchanged, with no rename, is neither deleted nor written; on a rename it is deleted
  // under the old id and written again even if equal.
  if (has && (!stored || rename || **had != *has)) RETURN_IF_ERROR(repo.Save(ctx, *has));
  return base::Ok();
}

}  // namespace

base::Result<domain::NodeAggregate> NodeAggregateRepository::Load(const base::ContextPtr& ctx,
                                                                  std::string_view node_id) {
  domain::NodeAggregate a;
  RETURN_IF_ERROR(scope_.Together(ctx, false, [&](const TxScope& s) -> base::Status {
    // The node is required, so any error here ends the load before the companions are read.
    ASSIGN_OR_RETURN(a.node, NodeRepository(s).Get(ctx, node_id));
    RETURN_IF_ERROR(loadCompanion(NodeServiceRepository(s), ctx, node_id, a.service));
    RETURN_IF_ERROR(loadCompanion(NodeRouteRepository(s), ctx, node_id, a.route));
    RETURN_IF_ERROR(loadCompanion(NodeRuntimeStateRepository(s), ctx, node_id, a.runtime));
    return loadCompanion(MonitorPolicyRepository(s), ctx, node_id, a.monitor);
  }));
  return a;
}

base::Result<std::vector<domain::NodeAggregate>> NodeAggregateRepository::List(
    const base::ContextPtr& ctx) {
  std::vector<domain::NodeAggregate> out;
  RETURN_IF_ERROR(scope_.Together(ctx, false, [&](const TxScope& s) -> base::Status {
    // Reads each kind once and joins in memory, instead of doing four lookups for each node. The
    // result follows the order of this node list, and a companion whose node is not in it is left
    // out.
    ASSIGN_OR_RETURN(std::vector<domain::Node> nodes, NodeRepository(s).List(ctx));
    ASSIGN_OR_RETURN(auto services, NodeServiceRepository(s).ListByNode(ctx));
    ASSIGN_OR_RETURN(auto routes, NodeRouteRepository(s).ListByNode(ctx));
    ASSIGN_OR_RETURN(auto runtimes, NodeRuntimeStateRepository(s).ListByNode(ctx));
    ASSIGN_OR_RETURN(auto monitors, MonitorPolicyRepository(s).ListByNode(ctx));
    out.reserve(nodes.size());
    for (domain::Node& n : nodes) {
      domain::NodeAggregate& a = out.emplace_back();
      a.service = takeByNode(services, n.ID);
      a.route = takeByNode(routes, n.ID);
      a.runtime = takeByNode(runtimes, n.ID);
      a.monitor = takeByNode(monitors, n.ID);
      // The node is moved last because the lookups above still need its ID.
      a.node = std::move(n);
    }
    return base::Ok();
  }));
  return out;
}

base::Status NodeAggregateRepository::Save(const base::ContextPtr& ctx,
                                           const domain::NodeAggregate* before,
                                           const domain::NodeAggregate& after) {
  return scope_.Together(ctx, true, [&](const TxScope& s) -> base::Status {
    const std::string& old_id = before != nullptr ? before->node.ID : after.node.ID;
    const bool rename = before != nullptr && old_id != after.node.ID;
    NodeRepository nodes(s);
    if (before == nullptr || rename || before->node != after.node) {
      RETURN_IF_ERROR(nodes.Save(ctx, after.node));
    }
    if (rename) {
      RETURN_IF_ERROR(nodes.Delete(ctx, old_id));
      // The history is kept by node id: a renamed node starts a new one.
      RETURN_IF_ERROR(TrafficHistoryRepository(s).RemoveNode(ctx, old_id));
    }
    auto had = [&](const auto& member) { return before != nullptr ? &(before->*member) : nullptr; };
    RETURN_IF_ERROR(saveCompanion(NodeServiceRepository(s), ctx, old_id, rename,
                                  had(&domain::NodeAggregate::service), after.service));
    RETURN_IF_ERROR(saveCompanion(NodeRouteRepository(s), ctx, old_id, rename,
                                  had(&domain::NodeAggregate::route), after.route));
    RETURN_IF_ERROR(saveCompanion(MonitorPolicyRepository(s), ctx, old_id, rename,
                                  had(&domain::NodeAggregate::monitor), after.monitor));
    return saveCompanion(NodeRuntimeStateRepository(s), ctx, old_id, rename,
                         had(&domain::NodeAggregate::runtime), after.runtime);
  });
}

base::Status NodeAggregateRepository::Remove(const base::ContextPtr& ctx,
                                             std::string_view node_id) {
  return scope_.Together(ctx, true, [&](const TxScope& s) -> base::Status {
    RETURN_IF_ERROR(MonitorPolicyRepository(s).DeleteByNode(ctx, node_id));
    RETURN_IF_ERROR(NodeRouteRepository(s).DeleteByNode(ctx, node_id));
    RETURN_IF_ERROR(NodeServiceRepository(s).DeleteByNode(ctx, node_id));
    RETURN_IF_ERROR(NodeRuntimeStateRepository(s).DeleteByNode(ctx, node_id));
    RETURN_IF_ERROR(TrafficHistoryRepository(s).RemoveNode(ctx, node_id));
    return NodeRepository(s).Delete(ctx, node_id);
  });
}

}  // namespace kvstore
