// What vpndeck's use cases need of the host, as small interfaces of their own: the
// nodes, the NAT table, the network access and the agent's own status, in the host records of
// the domain (domain/host_records.h). The agent client implements all four over the agent's
// socket, translating its wire records; tests give the use cases in-process fakes. Every
// call takes the request's context (its end abandons the call) and a request id that the agent
// only echoes; errors are the implementation's own (a transport failure or the agent's refusal)
// and reach the caller unchanged. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/host_records.h"

namespace usecase::port {

using Ctx = base::ContextPtr;

// What a read that joins the store with the agent tells its caller besides its answer: whether
// the agent's part is missing (the agent failed, was busy or late) and the answer shows the
// stored side alone, and the read time its live records are stamped with (their updated_at and
// last seen; zero when it holds none), in which alone two reads of an unchanged host differ.
struct LivePart {
  bool missing = false;
  base::Time stamped_at;
};

// The node units on the host: the live list, their logs, and the changes node jobs make.
class NodeHost {
 public:
  virtual ~NodeHost() = default;
  virtual base::Result<std::vector<domain::LiveNode>> ListNodes(const Ctx& ctx,
                                                                const std::string& request_id) = 0;
  // Only the nodes named (none for an empty list), in the order of the whole list: on a host of
  // thousands of units a few of them cost a few. This default asks for the whole list.
  virtual base::Result<std::vector<domain::LiveNode>> ListNodesOf(
      const Ctx& ctx, const std::string& request_id, const std::vector<std::string>& node_ids);
  virtual base::Result<domain::NodeLogs> GetNodeLogs(const Ctx& ctx, const std::string& request_id,
                                                     const std::string& node_id,
                                                     const std::string& unit_name,
                                                     const std::string& source,
                                                     std::int64_t limit) = 0;
  virtual base::Result<domain::NodeUnitStatus> RunNodeCheck(const Ctx& ctx,
                                                            const std::string& request_id,
                                                            const std::string& node_id,
                                                            const std::string& unit_name) = 0;
  virtual base::Result<domain::NodeUnitStatus> ControlNodeService(const Ctx& ctx,
                                                                  const std::string& request_id,
                                                                  const std::string& node_id,
                                                                  const std::string& unit_name,
                                                                  const std::string& action) = 0;
  // Writes the unit and monitor files of a new node and starts it (the previous id and unit
  // name of the change are not used).
  virtual base::Result<domain::NodeUnitStatus> CreateNode(const Ctx& ctx,
                                                          const std::string& request_id,
                                                          const domain::NodeUnitChange& change) = 0;
  virtual base::Result<domain::NodeUnitStatus> UpdateNode(const Ctx& ctx,
                                                          const std::string& request_id,
                                                          const domain::NodeUnitChange& change) = 0;
  virtual base::Result<domain::NodeUnitStatus> DeleteNode(const Ctx& ctx,
                                                          const std::string& request_id,
                                                          const std::string& node_id,
                                                          const std::string& unit_name) = 0;
};

// The host's NAT table: the live rules, its backups and state, apply and roll back.
class NATHost {
 public:
  virtual ~NATHost() = default;
  virtual base::Result<std::vector<domain::LiveNATRule>> ListNATRules(
      const Ctx& ctx, const std::string& request_id) = 0;
  virtual base::Result<std::vector<domain::NATBackup>> ListNATBackups(
      const Ctx& ctx, const std::string& request_id) = 0;
  virtual base::Result<domain::NATTableState> GetNATState(const Ctx& ctx,
                                                          const std::string& request_id) = 0;
  // With `confirm_within_sec` above 0 the host reverts the change unless it is confirmed in
  // time (change_host.h); the outcome then carries the revert time.
  virtual base::Result<domain::NATApplyOutcome> ApplyNAT(const Ctx& ctx,
                                                         const std::string& request_id,
                                                         const std::string& snapshot_id,
                                                         const std::string& render,
                                                         const std::string& apply_mode,
                                                         std::int64_t confirm_within_sec) = 0;
  virtual base::Result<domain::NATApplyOutcome> RollbackNAT(const Ctx& ctx,
                                                            const std::string& request_id,
                                                            const std::string& backup_path) = 0;
};

// Sharing the tunnels with a local interface: the host's interfaces and the access apply.
class AccessHost {
 public:
  virtual ~AccessHost() = default;
  virtual base::Result<std::vector<domain::NetworkInterface>> ListNetworkInterfaces(
      const Ctx& ctx, const std::string& request_id) = 0;
  virtual base::Result<std::vector<std::string>> ListDefaultRouteInterfaces(
      const Ctx& ctx, const std::string& request_id) = 0;
  virtual base::Result<domain::AccessApplyOutcome> ApplyNetworkAccess(
      const Ctx& ctx, const std::string& request_id, const domain::AccessApplyRequest& request) = 0;
};

// The agent's own health answer: `status` and `service` as it gave them.
struct AgentHealth {
  std::string status;
  std::string service;
  static const base::json::Fields<AgentHealth>& JsonFields();
};

// Whether the agent answers, and the host's resource figures.
class HostStatus {
 public:
  virtual ~HostStatus() = default;
  virtual base::Result<AgentHealth> Health(const Ctx& ctx) = 0;
  virtual base::Result<domain::HostMetrics> GetHostMetrics(const Ctx& ctx,
                                                           const std::string& request_id) = 0;
};

}  // namespace usecase::port
