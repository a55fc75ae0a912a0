#include "usecase/port/host.h"

#include <set>
#include <string_view>

#include "usecase/port/host_busy.h"

namespace usecase::port {

const base::Error ErrHostBusy("agent busy: too many calls waiting for the agent");
const base::Error ErrHostLate("agent unavailable: a call to the agent is late");

const base::json::Fields<AgentHealth>& AgentHealth::JsonFields() {
  using base::json::F;
  static const base::json::Fields<AgentHealth> f = {
      F("status", &AgentHealth::status),
      F("service", &AgentHealth::service),
  };
  return f;
}

base::Result<std::vector<domain::LiveNode>> NodeHost::ListNodesOf(
    const Ctx& ctx, const std::string& request_id, const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return std::vector<domain::LiveNode>{};
  ASSIGN_OR_RETURN(std::vector<domain::LiveNode> all, ListNodes(ctx, request_id));
  const std::set<std::string_view> wanted(node_ids.begin(), node_ids.end());
  std::erase_if(all, [&](const domain::LiveNode& n) { return !wanted.contains(n.NodeID); });
  return all;
}

}  // namespace usecase::port
