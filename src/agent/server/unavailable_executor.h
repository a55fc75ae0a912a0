// UnavailableExecutor: stands where the host-acting executor belongs in a build that does not
// have it yet. Every operation fails with a message that says so, so no command pretends to
// have acted on the host.
#pragma once

#include "agent/server/executor.h"

namespace agent {

// Holds no state and reads none of its arguments, so one instance can serve many threads, and an
// ended context or a bad payload gets the same answer as a good one. A pure virtual operation
// added to a family makes this class abstract, and code that creates it stops compiling until a
// refusal is added here.
class UnavailableExecutor final : public Executor {
 public:
  base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx&, const protocol::ApplyNATPayload&) override { return Refuse(); }
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(const Ctx&, const protocol::ApplyNetworkAccessPayload&) override { return Refuse(); }
  base::Result<protocol::NodeStatusResult> ControlNodeService(const Ctx&, const protocol::NodeServiceActionPayload&) override { return Refuse(); }
  base::Result<protocol::NodeStatusResult> CreateNode(const Ctx&, const protocol::CreateNodePayload&) override { return Refuse(); }
  base::Result<protocol::NodeStatusResult> DeleteNode(const Ctx&, const protocol::DeleteNodePayload&) override { return Refuse(); }
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx&) override { return Refuse(); }
  base::Result<protocol::NATStateResult> GetNATState(const Ctx&) override { return Refuse(); }
  base::Result<protocol::NodeLogsResult> GetNodeLogs(const Ctx&, const protocol::GetNodeLogsPayload&) override { return Refuse(); }
  base::Result<protocol::NodeStatusResult> GetNodeStatus(const Ctx&, const protocol::GetNodeStatusPayload&) override { return Refuse(); }
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx&) override { return Refuse(); }
  base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx&) override { return Refuse(); }
  base::Result<List<protocol::NATRule>> ListNATRules(const Ctx&) override { return Refuse(); }
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx&) override { return Refuse(); }
  // Fails rather than returning an empty or absent list, which a caller could take for a host
  // without nodes.
  base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx&) override { return Refuse(); }
  base::Result<protocol::NATApplyResult> RollbackNAT(const Ctx&, const protocol::RollbackNATPayload&) override { return Refuse(); }
  base::Result<protocol::NodeStatusResult> RunNodeCheck(const Ctx&, const protocol::RunNodeCheckPayload&) override { return Refuse(); }
  base::Result<protocol::NodeStatusResult> UpdateNode(const Ctx&, const protocol::UpdateNodePayload&) override { return Refuse(); }

  // The one text behind every operation. It is public and static, so other code can use the same
  // words without building an executor or calling an operation.
  static base::Error Refusal() {
    return base::Error(
        "the host-acting executor is not available in this build of hostkeep; nothing was done "
        "on the host (set HOSTKEEP_EXECUTOR=memory to simulate)");
  }

 private:
  // Carries the error without naming a result type, so one function serves operations with
  // different results: each `return` converts it to its own base::Result.
  static base::Unexpected Refuse() { return base::Fail(Refusal()); }
};

}  // namespace agent
