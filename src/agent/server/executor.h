// Executor: the seam between the agent's command server and what acts on commands. There is
// one operation per command; every operation takes the request's context first, and may be
// called from many threads at once.
#pragma once

#include <string>
#include <vector>

#include "agent/protocol/records.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

class Executor {
 public:
  using Ctx = base::ContextPtr;
  // A list that may be absent (sent as null) as opposed to empty (sent as []).
  template <class T>
  using List = std::optional<std::vector<T>>;

  virtual ~Executor() = default;

  virtual base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx& ctx,
                                                          const protocol::ApplyNATPayload& p) = 0;
  virtual base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const protocol::ApplyNetworkAccessPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx& ctx, const protocol::NodeServiceActionPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const protocol::CreateNodePayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> DeleteNode(
      const Ctx& ctx, const protocol::DeleteNodePayload& p) = 0;
  virtual base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx) = 0;
  virtual base::Result<protocol::NATStateResult> GetNATState(const Ctx& ctx) = 0;
  virtual base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx& ctx, const protocol::GetNodeLogsPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx& ctx, const protocol::GetNodeStatusPayload& p) = 0;
  virtual base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& ctx) = 0;
  virtual base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx& ctx) = 0;
  virtual base::Result<List<protocol::NATRule>> ListNATRules(const Ctx& ctx) = 0;
  virtual base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& ctx) = 0;
  virtual base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx& ctx) = 0;
  virtual base::Result<protocol::NATApplyResult> RollbackNAT(
      const Ctx& ctx, const protocol::RollbackNATPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx& ctx, const protocol::RunNodeCheckPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const protocol::UpdateNodePayload& p) = 0;
};

}  // namespace agent
