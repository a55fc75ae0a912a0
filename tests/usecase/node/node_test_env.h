// What the node use-case tests run against: a real store file in a private temporary directory
// with every repository over it, and a real agent command server on a temporary Unix socket
// whose executor answers what the test scripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/client.h"
#include "agent/server/command_server.h"
#include "agent/server/executor.h"
#include "base/context.h"
#include "base/time.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/monitor_policy_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/node_route_repository.h"
#include "storage/kvstore/node_runtime_state_repository.h"
#include "storage/kvstore/node_service_repository.h"

namespace node_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// An open store and its repositories; the store outlives the repositories that refer to it.
struct Store {
  Store();
  ~Store();

  TempDir dir;
  std::unique_ptr<kvstore::DB> db;
  std::shared_ptr<kvstore::NodeRepository> nodes;
  std::shared_ptr<kvstore::NodeServiceRepository> services;
  std::shared_ptr<kvstore::NodeRouteRepository> routes;
  std::shared_ptr<kvstore::NodeRuntimeStateRepository> runtimes;
  std::shared_ptr<kvstore::MonitorPolicyRepository> monitors;
  std::shared_ptr<kvstore::NATRuleRepository> natRules;
  std::shared_ptr<kvstore::JobRepository> jobs;
  std::shared_ptr<kvstore::AuditLogRepository> audits;
};

// Answers the commands the node use cases send with what the test set; every other command
// fails. Records the last logs request.
class ScriptedExecutor final : public agent::Executor {
 public:
  void SetNodes(std::vector<protocol::ManagedNode> nodes);
  void SetNATRules(std::vector<protocol::NATRule> rules);
  void FailNATRules(bool fail);
  std::optional<protocol::GetNodeLogsPayload> LastLogsRequest() const;

  base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx&,
                                                  const protocol::ApplyNATPayload&) override;
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx&, const protocol::ApplyNetworkAccessPayload&) override;
  base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx&, const protocol::NodeServiceActionPayload&) override;
  base::Result<protocol::NodeStatusResult> CreateNode(const Ctx&,
                                                      const protocol::CreateNodePayload&) override;
  base::Result<protocol::NodeStatusResult> DeleteNode(const Ctx&,
                                                      const protocol::DeleteNodePayload&) override;
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx&) override;
  base::Result<protocol::NATStateResult> GetNATState(const Ctx&) override;
  base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx&, const protocol::GetNodeLogsPayload& p) override;
  base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx&, const protocol::GetNodeStatusPayload&) override;
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx&) override;
  base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx&) override;
  base::Result<List<protocol::NATRule>> ListNATRules(const Ctx&) override;
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx&) override;
  base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx&) override;
  base::Result<protocol::NATApplyResult> RollbackNAT(const Ctx&,
                                                     const protocol::RollbackNATPayload&) override;
  base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx&, const protocol::RunNodeCheckPayload&) override;
  base::Result<protocol::NodeStatusResult> UpdateNode(const Ctx&,
                                                      const protocol::UpdateNodePayload&) override;

 private:
  mutable std::mutex mu_;
  std::vector<protocol::ManagedNode> nodes_;
  std::vector<protocol::NATRule> natRules_;
  bool failNATRules_ = false;
  std::optional<protocol::GetNodeLogsPayload> lastLogs_;
};

// The agent's command server on a temporary socket, serving until destroyed.
class Agent {
 public:
  Agent();
  ~Agent();
  ScriptedExecutor& executor() { return *executor_; }
  // A client of this agent.
  std::shared_ptr<agentclient::Client> Client() const;

 private:
  TempDir dir_;
  std::string socket_;
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<agent::Server> server_;
  std::thread thread_;
};

// A client whose socket has no agent behind it: every call fails at once.
std::shared_ptr<agentclient::Client> DeadAgentClient(const TempDir& dir);

// The fixed "now" of the tests and a clock that answers it.
base::Time TestNow();
std::shared_ptr<base::FixedClock> TestClock();

protocol::ManagedNode LiveNode(std::string nodeID, std::string unit, std::string state,
                               std::string subnet);

}  // namespace node_test
