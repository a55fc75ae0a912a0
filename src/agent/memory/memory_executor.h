// MemoryExecutor: an Executor that touches nothing on the host. Nodes, the NAT table and its
// backups live in memory; interfaces, default routes and metrics are fixed sample values, except
// that an access point brought up by apply-network-access gives its interface the access point's
// subnet, as on a real host. An apply that carries confirm_within_sec waits in a confirmation
// window of its own (kept in memory only) and is reverted in memory unless confirmed in time.
// Every operation that uses the state holds one lock for its whole duration. Tests (and the watch's benchmark) can break a node's unit or route, take the uplink
// away and count the node listings.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/confirm/confirm_window.h"
#include "agent/server/executor.h"
#include "base/time.h"

namespace agent {

class MemoryExecutor final : public Executor {
 public:
  // `clock` dates the NAT backups; the system clock when null. `confirm_second` is how long one
  // second of confirm_within_sec lasts.
  explicit MemoryExecutor(std::shared_ptr<const base::Clock> clock = nullptr,
                          std::chrono::milliseconds confirm_second = std::chrono::seconds(1));
  ~MemoryExecutor() override;

  base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx& ctx,
                                                  const protocol::ApplyNATPayload& p) override;
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const protocol::ApplyNetworkAccessPayload& p) override;
  base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx& ctx, const protocol::NodeServiceActionPayload& p) override;
  base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const protocol::CreateNodePayload& p) override;
  base::Result<protocol::NodeStatusResult> DeleteNode(
      const Ctx& ctx, const protocol::DeleteNodePayload& p) override;
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx) override;
  base::Result<protocol::NATStateResult> GetNATState(const Ctx& ctx) override;
  base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx& ctx, const protocol::GetNodeLogsPayload& p) override;
  base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx& ctx, const protocol::GetNodeStatusPayload& p) override;
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& ctx) override;
  base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx& ctx) override;
  base::Result<List<protocol::NATRule>> ListNATRules(const Ctx& ctx) override;
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& ctx) override;
  using NodeExecutor::ListNodes;
  base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx& ctx,
                                                      const protocol::ListNodesPayload& p) override;
  base::Result<protocol::NATApplyResult> RollbackNAT(
      const Ctx& ctx, const protocol::RollbackNATPayload& p) override;
  base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx& ctx, const protocol::RunNodeCheckPayload& p) override;
  base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const protocol::UpdateNodePayload& p) override;
  // Fixed: sshd on port 22 (IPv4 and IPv6) and a resolver on 127.0.0.53:53.
  base::Result<List<protocol::ListeningSocket>> ListListeningPorts(const Ctx& ctx) override;
  base::Result<protocol::ChangeOutcome> ConfirmApply(
      const Ctx& ctx, const protocol::ConfirmApplyPayload& p) override;
  base::Result<protocol::PendingChangeResult> GetPendingChange(const Ctx& ctx) override;

  // What can go wrong with a stored node: its unit fails, or its route disappears.
  enum class Fault { kUnit, kRoute };
  // Breaks the node now. A start or restart mends it, unless `survives_restart`: then it stays
  // broken until Mend. A node that is not stored is left alone.
  void Break(const std::string& node_id, Fault fault, bool survives_restart = false);
  // Mends a broken node: its unit active, its route present when it has a subnet.
  void Mend(const std::string& node_id);
  // While down, list-default-route-interfaces answers no interface, as on a host without uplink.
  void SetUplinkDown(bool down) { uplink_down_ = down; }
  // The list-nodes calls answered so far.
  std::int64_t ListNodesCalls() const { return list_nodes_calls_.load(); }

 private:
  struct Breakage {
    Fault fault = Fault::kUnit;
    bool survives_restart = false;
  };
  static void applyFault(protocol::ManagedNode& node, Fault fault);

  protocol::NodeStatusResult statusLocked(const std::string& node_id) const;
  void rebuildNATRulesLocked();
  // Puts back what an unconfirmed change replaced.
  base::Status revert(const ArmedChange& change);

  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, protocol::ManagedNode> nodes_;
  std::map<std::string, protocol::NATRule> nat_rules_;
  std::string nat_render_;
  std::map<std::string, std::string> nat_backups_;
  std::map<std::string, protocol::NATBackup> nat_backup_meta_;
  std::string latest_backup_path_;
  std::int64_t backup_seq_ = 0;
  std::map<std::string, std::string> ap_subnets_;  // interface → subnet of the running access point
  std::map<std::string, Breakage> broken_;
  std::atomic<bool> uplink_down_{false};
  std::atomic<std::int64_t> list_nodes_calls_{0};
  // Last: its thread, which reverts into the members above, stops before they go.
  std::unique_ptr<ConfirmWindow> window_;
};

}  // namespace agent
