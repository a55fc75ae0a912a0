// A tunnel node with its four companion records (service unit, route, runtime state, monitor
// policy) as one value, and the only place that builds one. Each source of nodes has its named
// constructor (an operator's create request, a discovery survey's entry, the host's live report,
// a live import); each node command has its operation. Companion records are keyed by the node
// id (node_identity.h) here and nowhere else, so a rename re-keys all of them at once. Pure
// values: no store, no clock (the caller passes "now"), no validation (the commands check their
// input first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/time.h"
#include "domain/host_records.h"
#include "domain/node.h"

namespace domain {

// What an operator asks for when creating a node. Empty texts and zero numbers mean "not given"
// and take the defaults.
struct NewNodeRoute {
  std::string RemoteSubnet, RemoteGateway, RouteApplyMode;
};
struct NewNodeMonitor {
  bool Enabled = false;
  std::int64_t BaseIntervalSec = 0, MaxRestartAttempts = 0;
  bool DNSCheckEnabled = false, TCPCheckEnabled = false, RouteCheckEnabled = false;
};
struct NewNode {
  std::string Code, DisplayName, Host;
  std::int64_t SSTPPort = 0;
  std::string Username, Password, Description;
  NewNodeRoute Route;
  NewNodeMonitor Monitor;
};

// What an operator changes on a node: an absent field keeps the stored value, a present one
// (even empty) replaces it. `Version` is the node's version as the operator last read it.
struct NodeRouteChanges {
  std::optional<std::string> RemoteSubnet, RemoteGateway;
};
struct NodeMonitorChanges {
  std::optional<bool> Enabled;
  std::optional<std::int64_t> BaseIntervalSec;
};
struct NodeChanges {
  std::int64_t Version = 0;
  std::optional<std::string> Code, DisplayName, Description, Host, Username, Password;
  std::optional<std::int64_t> SSTPPort;
  std::optional<NodeRouteChanges> Route;
  std::optional<NodeMonitorChanges> Monitor;
};

// One unit of a discovery inventory: what a survey of an existing host saw of it. Unknown keys
// are ignored, missing ones stay empty.
struct DiscoveredUnit {
  std::string service_name;
  std::string host;
  std::string systemd_state;
  std::string enabled_state;
  std::string route_network;
  std::string route_gateway;
  bool custom_route_command = false;
  std::string kernel_ppp_dev;
  bool monitor_route_matches_unit = false;
  bool present_in_monitor_script = false;
  bool dns_ok = false;
  std::string tcp443;

  static const base::json::Fields<DiscoveredUnit>& JsonFields();
};

// The monitor policy every source starts from: back-offs 60 / 300 / 900 s, three restart
// attempts, every check on, a 300 s interval; `enabled` as given. Not yet keyed to a node.
MonitorPolicy DefaultMonitorPolicy(bool enabled, const base::Time& now);

struct NodeAggregate {
  ::domain::Node node;
  std::optional<NodeService> service;
  std::optional<NodeRoute> route;
  std::optional<NodeRuntimeState> runtime;
  std::optional<MonitorPolicy> monitor;

  // --- named constructors ---

  // A new node from an operator's request whose code is already normalised: every record at
  // version 1, "planned", the runtime state waiting for the agent, a route only with a subnet.
  static NodeAggregate Create(const NewNode& request, std::string_view code,
                              const base::Time& now);
  // A unit of a discovery inventory, seeded at version 1 under the survey's own code
  // (normalizeCode); a route only with a subnet.
  static NodeAggregate FromDiscovery(const DiscoveredUnit& unit, const base::Time& now);
  // A node the host reports, completed with what the store holds of it (`stored` may be null),
  // as the node queries show it: the live values win, the stored ones fill the gaps. With
  // `row_only` only what a row of the node list shows is filled in (the node's id, code,
  // display name, host, version and time; the service's unit name and wishes; the route's
  // subnet; the runtime state but its observations; whether the monitor is on), by the same
  // rules: a list of thousands of nodes skips the rest.
  static NodeAggregate FromLive(const LiveNode& live, const NodeAggregate* stored,
                                const base::Time& now, bool row_only = false);
  // A node the host reports, as the live import stores it over what is stored (`stored` may be
  // null): every record written at its next version, the stored route kept when the host
  // reports no subnet.
  static NodeAggregate FromImport(const LiveNode& live, const NodeAggregate* stored,
                                  const base::Time& now);

  // --- operations of the node commands; each stamps `now` and counts the versions up ---

  // Applies an update whose code (when given) is already normalised and checked. A changed
  // node id re-keys every companion. The runtime state waits for the agent again and the
  // service takes the unit name of the (new or kept) code.
  void Update(const NodeChanges& changes, const base::Time& now);
  // Marks the node archived; a stored runtime state reads "archived".
  void Archive(const base::Time& now);
  // Marks the node's removal as waiting for the agent.
  void ScheduleDelete(const base::Time& now);
  // The operator's start, stop or restart on the service, and the runtime state it implies.
  // Needs a service; other job types change nothing.
  void ApplyAction(std::string_view job_type, const base::Time& now);

  // The runtime state, made (keyed, version 0) when the node has none.
  NodeRuntimeState& EnsureRuntime();

  const std::string& ID() const { return node.ID; }
  bool operator==(const NodeAggregate&) const = default;

 private:
  // Gives every record present the node id and its companion id.
  void rekey(const std::string& node_id);
};

}  // namespace domain
