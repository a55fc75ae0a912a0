/*
 * Resolves a node id to its systemd unit name and asks the host for that unit's log lines. The
 * store is consulted first, and the host's live list only when the store yields no unit name. The
 * store transaction has ended before the host is called.
 */
#include "usecase/node/logs_query_service.h"

#include <optional>
#include <utility>

#include "domain/node_identity.h"
#include "storage/repository/errors.h"
#include "usecase/node/errors.h"

namespace usecase::node {

LogsQueryService::LogsQueryService(std::shared_ptr<repository::Store> store,
                                   std::shared_ptr<port::NodeHost> host)
    : store_(std::move(store)), host_(std::move(host)) {}

base::Result<domain::NodeLogs> LogsQueryService::List(const base::ContextPtr& ctx,
                                                              const std::string& node_id,
                                                              const std::string& source,
                                                              std::int64_t limit) {
  ASSIGN_OR_RETURN(std::string unit_name, resolveUnitName(ctx, node_id));
  // This check follows the lookup, so without a host an unknown node still reports ErrNodeNotFound
  // rather than the missing client.
  if (!host_) return base::Fail("agent client is not configured");
  // A limit of 0 or -5 becomes 50, while 200 is passed on as it is.
  return host_->GetNodeLogs(ctx, node_id + ":logs", domain::canonicalLogsNodeID(node_id, unit_name),
                            unit_name, source, limit < 1 ? 50 : limit);
}

base::Result<std::string> LogsQueryService::resolveUnitName(const base::ContextPtr& ctx,
                                                            const std::string& node_id) {
  std::optional<std::string> stored;
  if (store_) {
    RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
      auto node = tx.NodeAggregates().Load(ctx, node_id);
      if (!node) {
        // A node missing from the store is no failure here: `stored` stays empty and the host is
        // asked next. Other store errors end the lookup.
        return base::Is(node.error(), repository::ErrNotFound) ? base::Ok()
                                                               : base::Fail(node.error());
      }
      // A stored node without a service record also leaves `stored` empty and falls through to the
      // host.
      if (node->service) stored = node->service->SystemdUnitName;
      return base::Ok();
    }));
  }
  if (stored) return *stored;
  if (host_) {
    ASSIGN_OR_RETURN(std::vector<domain::LiveNode> live,
                     host_->ListNodes(ctx, node_id + ":resolve-unit"));
    for (const domain::LiveNode& n : live) {
      if (n.NodeID == node_id) return n.UnitName;
    }
  }
  return base::Fail(ErrNodeNotFound);
}

}  // namespace usecase::node
