#include "usecase/system/dashboard_query_service.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace usecase::system {

const base::json::Fields<Dashboard>& Dashboard::JsonFields() {
  static const base::json::Fields<Dashboard> f = {
      base::json::F("nodes_total", &Dashboard::nodes_total),
  };
  return f;
}

DashboardQueryService::DashboardQueryService(std::shared_ptr<repository::NodeRepository> nodes,
                                             std::shared_ptr<agentclient::Client> agent)
    : nodes_(std::move(nodes)), agent_(std::move(agent)) {}

base::Result<Dashboard> DashboardQueryService::Get(const base::ContextPtr& ctx) const {
  ASSIGN_OR_RETURN(std::vector<domain::Node> stored, nodes_->List(ctx));
  std::set<std::string> ids;
  for (const domain::Node& node : stored) ids.insert(node.ID);
  if (agent_) {
    if (auto live = agent_->ListNodes(ctx, "dashboard-live-nodes"); live) {
      for (const protocol::ManagedNode& node : *live) ids.insert(node.node_id);
    }
  }
  return Dashboard{.nodes_total = static_cast<std::int64_t>(ids.size())};
}

}  // namespace usecase::system
