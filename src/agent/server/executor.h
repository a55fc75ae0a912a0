// The seams between the agent's command server and what acts on commands, in four families:
// nodes, NAT, access with host facts, and the changes that wait for confirmation. There is one
// operation per command; every operation
// takes the request's context first and may be called from many threads at once. An error
// means the output is not sent; its text is the answer's message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/change_records.h"
#include "agent/protocol/records.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

// Names every executor family uses.
struct ExecutorTypes {
  using Ctx = base::ContextPtr;
  // A list that may be absent (sent as null) as opposed to empty (sent as []).
  template <class T>
  using List = std::optional<std::vector<T>>;
};

// Node units: inventory, status, logs, service control and the unit files themselves.
class NodeExecutor : public ExecutorTypes {
 public:
  virtual ~NodeExecutor() = default;

  // The nodes `p` names, or every node.
  virtual base::Result<List<protocol::ManagedNode>> ListNodes(
      const Ctx& ctx, const protocol::ListNodesPayload& p) = 0;
  base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx& ctx) { return ListNodes(ctx, {}); }
  virtual base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx& ctx, const protocol::GetNodeStatusPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx& ctx, const protocol::RunNodeCheckPayload& p) = 0;
  virtual base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx& ctx, const protocol::GetNodeLogsPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx& ctx, const protocol::NodeServiceActionPayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const protocol::CreateNodePayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const protocol::UpdateNodePayload& p) = 0;
  virtual base::Result<protocol::NodeStatusResult> DeleteNode(
      const Ctx& ctx, const protocol::DeleteNodePayload& p) = 0;
};

// The packet filter's `nat` table: state, live rules, backups, apply and rollback.
class NATExecutor : public ExecutorTypes {
 public:
  virtual ~NATExecutor() = default;

  virtual base::Result<protocol::NATStateResult> GetNATState(const Ctx& ctx) = 0;
  virtual base::Result<List<protocol::NATRule>> ListNATRules(const Ctx& ctx) = 0;
  virtual base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx& ctx) = 0;
  virtual base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx& ctx,
                                                          const protocol::ApplyNATPayload& p) = 0;
  virtual base::Result<protocol::NATApplyResult> RollbackNAT(
      const Ctx& ctx, const protocol::RollbackNATPayload& p) = 0;
};

// Sharing the tunnels (forwarding chains, Wi-Fi access point) and the host facts around it:
// interfaces, default routes and metrics.
class AccessExecutor : public ExecutorTypes {
 public:
  virtual ~AccessExecutor() = default;

  virtual base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const protocol::ApplyNetworkAccessPayload& p) = 0;
  virtual base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& ctx) = 0;
  virtual base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& ctx) = 0;
  virtual base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx) = 0;
  // The host's listening TCP sockets, sorted by port, protocol and address.
  virtual base::Result<List<protocol::ListeningSocket>> ListListeningPorts(const Ctx& ctx) = 0;
};

// The change that an apply with confirm_within_sec left waiting: confirm it, or ask what waits
// and how the last change that waited ended.
class ChangeExecutor : public ExecutorTypes {
 public:
  virtual ~ChangeExecutor() = default;

  virtual base::Result<protocol::ChangeOutcome> ConfirmApply(
      const Ctx& ctx, const protocol::ConfirmApplyPayload& p) = 0;
  virtual base::Result<protocol::PendingChangeResult> GetPendingChange(const Ctx& ctx) = 0;
};

// One object that serves every operation.
class Executor : public NodeExecutor,
                 public NATExecutor,
                 public AccessExecutor,
                 public ChangeExecutor {};

// The four families the command server dispatches to; each may be a different object.
struct Executors {
  std::shared_ptr<NodeExecutor> nodes;
  std::shared_ptr<NATExecutor> nat;
  std::shared_ptr<AccessExecutor> access;
  std::shared_ptr<ChangeExecutor> changes;

  // All four families served by one executor.
  static Executors Of(const std::shared_ptr<Executor>& all) { return {all, all, all, all}; }
};

}  // namespace agent
