// The most recent log lines of a node's unit, fetched from the agent. The unit name comes from
// the store or, for a node that only the host knows, from the agent's live node list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/client/client.h"
#include "base/context.h"
#include "base/result.h"
#include "storage/repository/node_repositories.h"

namespace usecase::node {

// The node id the agent is asked under: the trimmed id when it has the "sstp_" form, else the
// id derived from the unit name ("sstp_unknown" for an empty one).
std::string canonicalLogsNodeID(std::string_view nodeID, std::string_view unitName);

class LogsQueryService {
 public:
  // Any collaborator may be null; with none that knows the node, List reports ErrNotFound.
  LogsQueryService(std::shared_ptr<repository::NodeRepository> nodes,
                   std::shared_ptr<repository::NodeServiceRepository> services,
                   std::shared_ptr<agentclient::Client> agent);

  // `source` goes to the agent as given; a `limit` below 1 asks for 50 lines. Errors:
  // repository::ErrNotFound when neither the store nor the agent knows the node, store errors,
  // or the agent's error unchanged.
  base::Result<protocol::NodeLogsResult> List(const base::ContextPtr& ctx,
                                              const std::string& nodeID, const std::string& source,
                                              std::int64_t limit);

 private:
  base::Result<std::string> resolveUnitName(const base::ContextPtr& ctx, const std::string& nodeID);

  std::shared_ptr<repository::NodeRepository> nodes_;
  std::shared_ptr<repository::NodeServiceRepository> services_;
  std::shared_ptr<agentclient::Client> agent_;
};

}  // namespace usecase::node
