/*
 * Turns stored and live node records into the rows and details that the API shows, without any I/O
 * of its own. Both details builders end in detailsOf, which applies the administrator's stop
 * before it copies the health fields. The live row builder follows the same order on a merge
 * limited to row fields, while the stored row is copied straight from its records. Rule counts
 * rest on matching a rule's destination address to a node's subnet.
 */
#include "usecase/node/live_merge.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "usecase/node/subnet_owners.h"

namespace usecase::node {
namespace {

std::string folded(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

constexpr std::array<std::string_view, 3> kReservedUnits = {"hostkeep.service", "vpndeck.service",
                                                            "tunwatch.service"};

// Without a runtime record the summary keeps its default values.
domain::NodeHealthSummary healthOf(const std::optional<domain::NodeRuntimeState>& runtime) {
  domain::NodeHealthSummary h;
  if (!runtime) return h;
  h.EffectiveStatus = runtime->EffectiveStatus;
  h.SystemdState = runtime->SystemdState;
  h.LastErrorCode = runtime->LastErrorCode;
  h.LastSeenAt = runtime->LastSeenAt;
  h.LastSuccessAt = runtime->LastSuccessAt;
  return h;
}

// The details of a node whose records are final except for the administrator's stop.
domain::NodeDetails detailsOf(domain::NodeAggregate a, std::int64_t nat_rules_count) {
  // The stop has to be applied before healthOf reads the runtime state; otherwise the summary
  // would show the old status beside a runtime record that reads stopped.
  applyStoppedOverride(a.node, a.service, a.runtime);
  domain::NodeDetails d;
  // The summaries read a.runtime and a.node, so they are built before those records are moved out
  // below.
  d.HealthSummary = healthOf(a.runtime);
  d.NATSummary = domain::NATSummary{.Enabled = a.node.NATEnabled, .RulesCount = nat_rules_count};
  d.Node = std::move(a.node);
  d.Service = std::move(a.service);
  d.Route = std::move(a.route);
  d.RuntimeState = std::move(a.runtime);
  d.MonitorPolicy = std::move(a.monitor);
  return d;
}

}  // namespace

// An id matches either the bare unit name or the canonical node id, as "hostkeep" and
// "sstp_hostkeep" do for "hostkeep.service". An empty unit name matches nothing, so callers that
// know only the id may pass "".
bool isReservedManagedNode(std::string_view node_id, std::string_view unit_name) {
  // Per reserved unit: its bare name and its canonical node id, worked out once.
  static const std::vector<std::array<std::string, 2>> reserved_ids = [] {
    // Entries are added in the order of kReservedUnits, because the loop below uses one index for
    // both lists.
    std::vector<std::array<std::string, 2>> ids;
    for (std::string_view unit : kReservedUnits) {
      ids.push_back({std::string(unit.substr(0, unit.find('.'))),
                     domain::canonicalNodeIDFromUnitName(unit)});
    }
    return ids;
  }();
  const std::string id = folded(node_id);
  const std::string unit = folded(unit_name);
  for (size_t i = 0; i < kReservedUnits.size(); ++i) {
    if (id == reserved_ids[i][0] || id == reserved_ids[i][1] || unit == kReservedUnits[i]) {
      return true;
    }
  }
  return false;
}

void applyStoppedOverride(domain::Node& node, const std::optional<domain::NodeService>& service,
                          std::optional<domain::NodeRuntimeState>& runtime) {
  if (!service || !hasStoppedOverride(*service)) return;
  // The lifecycle changes even when there is no runtime record to adjust.
  node.LifecycleStatus = domain::kNodeDisabled;
  if (!runtime) return;
  runtime->EffectiveStatus = domain::kStatusStopped;
  // The status above is overwritten in every case, but these fields are filled only when blank, so
  // a state or error that was already recorded stays visible.
  if (blank(runtime->SystemdState)) runtime->SystemdState = domain::kSystemdInactive;
  if (blank(runtime->LastErrorCode)) runtime->LastErrorCode = domain::kErrAdminOverrideStopped;
  if (blank(runtime->LastErrorMessage)) {
    runtime->LastErrorMessage = "node stopped by administrator override";
  }
}

std::string inferLiveNodeIDByDestination(const domain::LiveNATRule& rule,
                                         const std::vector<domain::LiveNode>& nodes) {
  // This builds a subnet index for a single rule; for a list of rules countLiveNATRulesByNode
  // builds it once.
  return SubnetOwners(nodes).OwnerOf(rule.DestinationIP);
}

std::map<std::string, std::int64_t> countLiveNATRulesByNode(
    const std::vector<domain::LiveNATRule>& rules, const std::vector<domain::LiveNode>& nodes) {
  std::map<std::string, std::int64_t> counts;
  if (rules.empty()) return counts;  // the index of thousands of nodes would serve no rule
  // One index of the node list serves every rule.
  const SubnetOwners owners(nodes);
  for (const domain::LiveNATRule& rule : rules) {
    std::string owner = owners.OwnerOf(rule.DestinationIP);
    // Rules without an owner are left out, and a node without rules gets no entry, so readers of
    // the map must take a missing id as 0.
    if (!owner.empty()) ++counts[owner];
  }
  return counts;
}

domain::NodeOverview buildNodeOverview(const storedNodeAggregate& s) {
  const domain::NodeAggregate& a = s.Aggregate;
  domain::NodeOverview o;
  o.ID = a.node.ID;
  o.Code = a.node.Code;
  o.DisplayName = a.node.DisplayName;
  o.Host = a.node.Host;
  o.Version = a.node.Version;
  // The monitor policy record decides when there is one; the node's own flag is only the fallback.
  o.MonitorEnabled = a.monitor ? a.monitor->Enabled : a.node.MonitorEnabled;
  o.NATRulesCount = s.NATRulesCount;
  o.UpdatedAt = a.node.UpdatedAt;
  if (a.service) {
    o.SystemdUnitName = a.service->SystemdUnitName;
    // UpdatedAt ends as the newest time among the node and whichever companion records exist: a
    // node changed at 10:00 with a route changed at 10:05 and a service changed at 09:00 shows
    // 10:05.
    o.UpdatedAt = std::max(o.UpdatedAt, a.service->UpdatedAt);
  }
  if (a.route) {
    o.RemoteSubnet = a.route->RemoteSubnet;
    o.UpdatedAt = std::max(o.UpdatedAt, a.route->UpdatedAt);
  }
  if (a.runtime) {
    o.EffectiveStatus = a.runtime->EffectiveStatus;
    o.SystemdState = a.runtime->SystemdState;
    o.PPPInterface = a.runtime->PPPInterface;
    o.LastErrorCode = a.runtime->LastErrorCode;
    o.UpdatedAt = std::max(o.UpdatedAt, a.runtime->UpdatedAt);
  }
  if (a.monitor) o.UpdatedAt = std::max(o.UpdatedAt, a.monitor->UpdatedAt);
  return o;
}

domain::NodeDetails buildNodeDetails(storedNodeAggregate stored) {
  // The aggregate is moved into detailsOf, while the count is a plain number that is passed by
  // value.
  return detailsOf(std::move(stored.Aggregate), stored.NATRulesCount);
}

domain::NodeDetails buildLiveNodeDetails(const domain::LiveNode& live,
                                         const storedNodeAggregate& s, std::int64_t live_nat_count,
                                         const base::Time& now) {
  // A null pointer tells the merge that nothing is stored; an aggregate with an empty node id is
  // not passed on.
  domain::NodeAggregate merged =
      domain::NodeAggregate::FromLive(live, s.Present() ? &s.Aggregate : nullptr, now);
  // The larger count wins, so a live count of 0, as when the live rules could not be read, does
  // not hide 3 stored rules.
  return detailsOf(std::move(merged), std::max(live_nat_count, s.NATRulesCount));
}

domain::NodeOverview buildLiveNodeOverview(const domain::LiveNode& live,
                                           const storedNodeAggregate& stored,
                                           std::int64_t live_nat_count, const base::Time& now) {
  // The fields of the live details a row shows, taken straight from the merged records.
  domain::NodeAggregate a = domain::NodeAggregate::FromLive(
      live, stored.Present() ? &stored.Aggregate : nullptr, now, /*row_only=*/true);
  // This comes before the fields are moved into the row, so that the row shows the stopped status
  // and the filled-in error code.
  applyStoppedOverride(a.node, a.service, a.runtime);
  domain::NodeOverview o;
  o.ID = std::move(a.node.ID);
  o.Code = std::move(a.node.Code);
  o.DisplayName = std::move(a.node.DisplayName);
  o.Host = std::move(a.node.Host);
  o.Version = a.node.Version;
  o.UpdatedAt = a.node.UpdatedAt;
  // Route, service, runtime and monitor are dereferenced without a check: the merge must supply
  // all four, even for a node with nothing stored.
  o.RemoteSubnet = std::move(a.route->RemoteSubnet);
  o.SystemdUnitName = std::move(a.service->SystemdUnitName);
  o.EffectiveStatus = std::move(a.runtime->EffectiveStatus);
  o.SystemdState = std::move(a.runtime->SystemdState);
  o.LastErrorCode = std::move(a.runtime->LastErrorCode);
  o.PPPInterface = std::move(a.runtime->PPPInterface);
  o.MonitorEnabled = a.monitor->Enabled;
  // Same rule as in buildLiveNodeDetails, so the row and the details agree on the count when given
  // the same inputs.
  o.NATRulesCount = std::max(live_nat_count, stored.NATRulesCount);
  return o;
}

}  // namespace usecase::node
