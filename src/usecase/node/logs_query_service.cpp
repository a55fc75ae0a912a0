#include "usecase/node/logs_query_service.h"

#include <utility>

#include "base/strings.h"
#include "storage/repository/errors.h"
#include "usecase/node/identifiers.h"

namespace usecase::node {

std::string canonicalLogsNodeID(std::string_view nodeID, std::string_view unitName) {
  std::string_view id = base::TrimSpace(nodeID);
  if (id.starts_with("sstp_") && id.size() > 5) return std::string(id);
  return canonicalNodeIDFromUnitName(unitName);
}

LogsQueryService::LogsQueryService(std::shared_ptr<repository::NodeRepository> nodes,
                                   std::shared_ptr<repository::NodeServiceRepository> services,
                                   std::shared_ptr<agentclient::Client> agent)
    : nodes_(std::move(nodes)), services_(std::move(services)), agent_(std::move(agent)) {}

base::Result<protocol::NodeLogsResult> LogsQueryService::List(const base::ContextPtr& ctx,
                                                              const std::string& nodeID,
                                                              const std::string& source,
                                                              std::int64_t limit) {
  ASSIGN_OR_RETURN(std::string unitName, resolveUnitName(ctx, nodeID));
  if (!agent_) return base::Fail("agent client is not configured");
  return agent_->GetNodeLogs(ctx, nodeID + ":logs", canonicalLogsNodeID(nodeID, unitName), unitName,
                             source, limit < 1 ? 50 : limit);
}

base::Result<std::string> LogsQueryService::resolveUnitName(const base::ContextPtr& ctx,
                                                            const std::string& nodeID) {
  if (nodes_ && services_) {
    auto node = nodes_->Get(ctx, nodeID);
    if (node) {
      auto service = services_->GetByNode(ctx, node->ID);
      if (service) return service->SystemdUnitName;
      if (!base::Is(service.error(), repository::ErrNotFound)) return base::Fail(service.error());
    } else if (!base::Is(node.error(), repository::ErrNotFound)) {
      return base::Fail(node.error());
    }
  }
  if (agent_) {
    ASSIGN_OR_RETURN(std::vector<protocol::ManagedNode> live,
                     agent_->ListNodes(ctx, nodeID + ":resolve-unit"));
    for (const protocol::ManagedNode& n : live) {
      if (n.node_id == nodeID) return n.unit_name;
    }
  }
  return base::Fail(repository::ErrNotFound);
}

}  // namespace usecase::node
