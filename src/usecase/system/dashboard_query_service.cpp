/*
 * Counts the distinct nodes known to the store or the agent by putting the ids of both into one
 * set: stored a and b with live b and c give 3. A store error ends the query, while an agent error
 * leaves the stored count standing.
 */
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

DashboardQueryService::DashboardQueryService(std::shared_ptr<repository::Store> store,
                                             std::shared_ptr<usecase::port::NodeHost> host)
    : store_(std::move(store)), host_(std::move(host)) {}

base::Result<Dashboard> DashboardQueryService::Get(const base::ContextPtr& ctx,
                                                   usecase::port::LivePart* live_part) const {
  std::vector<domain::Node> stored;
  // The read transaction is over before the agent is asked, so a slow agent does not hold it open.
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(stored, tx.Nodes().List(ctx));
    return base::Ok();
  }));
  std::set<std::string> ids;
  for (const domain::Node& node : stored) ids.insert(node.ID);
  if (host_) {
    if (auto live = host_->ListNodes(ctx, "dashboard-live-nodes"); live) {
      for (const domain::LiveNode& node : *live) ids.insert(node.NodeID);
    } else if (live_part != nullptr) {
      // Only ever set, not cleared, so the caller passes in a fresh value.
      live_part->missing = true;
    }
  }
  return Dashboard{.nodes_total = static_cast<std::int64_t>(ids.size())};
}

}  // namespace usecase::system
