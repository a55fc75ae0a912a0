// The host-acting node family: node unit files, monitor files and route state files under the
// configured directories, systemctl for the units, ip for routes and journalctl for logs. Reads
// the host on every call and keeps nothing in memory; safe for concurrent use, with no lock, so
// two commands for one node may interleave. Commands that reload systemd at the same time share
// reloads: each waits for one that began after it wrote its files (see base::Coalescer), so a
// burst of creates costs a few reloads instead of one each, and each still starts its unit only
// after systemd has read its file.
//
// A listing reads the host in a few tool runs whatever the number of units: the units' states
// in one `systemctl show` per kUnitsPerShow units and the routes in one `ip route show`. When
// one of those fails or answers what cannot be read, that listing asks unit by unit instead
// (`systemctl is-active`, `systemctl is-enabled`, `ip route show <subnet>`) and logs it once;
// both ways give the same records. Status, checks and actions always ask about their one unit.
//
// Identifiers are checked before any file is touched ("invalid node_id", "invalid unit_name"),
// and so are the route values and the unit render of a create or update. Other errors name the
// failed step ("write unit file: …", "systemctl enable --now sstpA.service: exit status 1",
// "journalctl sstpA.service: …"); nothing is undone when a later step fails. When a unit that a
// create, update, start or restart should have running fails instead (systemctl fails, or the
// unit is "failed" or restarting afterwards) and the tunnel client it runs is missing, the error
// says so first ("/usr/sbin/sstpc is missing (install the sstp-client package): …"): on a fresh
// host that is the usual cause, and neither systemctl nor the unit's state tell it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/executor.h"
#include "agent/system/command_runner.h"
#include "agent/system/node_host_reads.h"
#include "agent/system/system_executor_config.h"
#include "agent/system/unit_file.h"
#include "base/coalescer.h"

namespace agent {

class SystemNodeExecutor final : public NodeExecutor {
 public:
  SystemNodeExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner);

  using NodeExecutor::ListNodes;
  base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx& ctx,
                                                      const protocol::ListNodesPayload& p) override;
  base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx& ctx, const protocol::GetNodeStatusPayload& p) override;
  base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx& ctx, const protocol::RunNodeCheckPayload& p) override;
  base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx& ctx, const protocol::GetNodeLogsPayload& p) override;
  base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx& ctx, const protocol::NodeServiceActionPayload& p) override;
  base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const protocol::CreateNodePayload& p) override;
  base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const protocol::UpdateNodePayload& p) override;
  base::Result<protocol::NodeStatusResult> DeleteNode(
      const Ctx& ctx, const protocol::DeleteNodePayload& p) override;

  // The node file paths.
  std::string unitPath(std::string_view unit_name) const;
  std::string monitorConfigPath(std::string_view node_id) const;
  std::string routeStatePath(std::string_view node_id) const;

 private:
  struct RouteState {
    std::string RemoteSubnet;
    std::string RemoteGateway;
  };
  struct RouteDetails {
    bool present = false;
    std::string device;
  };
  // What one listing read of the host at once; each part is absent when its batched read
  // failed and the listing asks unit by unit.
  struct HostReads {
    std::optional<std::vector<UnitStates>> units;
    std::optional<RouteTable> routes;
  };

  base::Status writeManagedFiles(const std::string& node_id, const std::string& unit_name,
                                 const std::string& unit_render, const protocol::NodeRoute& route,
                                 const std::string& monitor_config_render);
  base::Result<std::string> getSystemdState(const Ctx& ctx, const std::string& unit_name);
  base::Result<std::string> getSystemdEnabledState(const Ctx& ctx, const std::string& unit_name);
  base::Result<std::string> systemdQuery(const Ctx& ctx, const std::string& verb,
                                         const std::string& unit_name);
  base::Result<RouteState> readRouteState(const std::string& node_id) const;
  // With `routes`, the table read by the listing answers for the subnet where it can.
  base::Result<RouteDetails> detectRouteDetails(const Ctx& ctx, const std::string& node_id,
                                                const std::string& remote_subnet,
                                                const RouteTable* routes = nullptr);
  HostReads readNodeHost(const Ctx& ctx, const std::vector<std::string>& units);
  base::Result<std::vector<UnitStates>> readUnitStates(const Ctx& ctx,
                                                       const std::vector<std::string>& units);
  base::Result<RouteTable> readRouteTable(const Ctx& ctx);
  base::Result<std::vector<std::string>> readJournal(const Ctx& ctx, const std::string& unit_name,
                                                     std::int64_t limit);
  base::Result<ManagedNodeMetadata> readManagedNodeMetadata(const std::string& path) const;
  base::Status systemctl(const Ctx& ctx, const std::vector<std::string>& args);
  // `systemctl daemon-reload`, shared with the commands reloading at the same time.
  base::Status daemonReload(const Ctx& ctx);
  // systemctl for a step that starts the unit: a failure names a missing tunnel client.
  base::Status systemctlStart(const Ctx& ctx, const std::vector<std::string>& args);
  // The status after a start; a unit that failed to start, with the tunnel client missing, is
  // an error that says so.
  base::Result<protocol::NodeStatusResult> statusAfterStart(const Ctx& ctx,
                                                            const std::string& node_id,
                                                            const std::string& unit_name);
  // The tunnel client's absence as the head of an error, or nothing when it is there.
  std::optional<std::string> missingClient() const;

  SystemExecutorConfig cfg_;
  std::shared_ptr<CommandRunner> runner_;
  std::unique_ptr<base::Coalescer<bool>> reloads_ = std::make_unique<base::Coalescer<bool>>();
};

// The device named by the first `dev` word of an `ip route show` answer that has a word after it.
std::string routeDeviceFromRender(std::string_view render);

}  // namespace agent
