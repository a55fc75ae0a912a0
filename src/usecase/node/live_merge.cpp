#include "usecase/node/live_merge.h"

#include <algorithm>
#include <array>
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

bool isConnecting(std::string_view state) {
  return state == domain::kSystemdActivating || state == domain::kSystemdReloading ||
         state == domain::kSystemdAutoRestart || state == domain::kSystemdDeactivating;
}

template <class T>
std::string companionId(std::string_view node_id, T suffix) {
  return std::string(node_id) + std::string(suffix);
}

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
domain::NodeDetails detailsOf(storedNodeAggregate a) {
  applyStoppedOverride(a.Node, a.Service, a.RuntimeState);
  domain::NodeDetails d;
  d.HealthSummary = healthOf(a.RuntimeState);
  d.NATSummary = domain::NATSummary{.Enabled = a.Node.NATEnabled, .RulesCount = a.NATRulesCount};
  d.Node = std::move(a.Node);
  d.Service = std::move(a.Service);
  d.Route = std::move(a.Route);
  d.RuntimeState = std::move(a.RuntimeState);
  d.MonitorPolicy = std::move(a.MonitorPolicy);
  return d;
}

domain::MonitorPolicy defaultLiveMonitorPolicy(const domain::Node& node, const base::Time& now) {
  domain::MonitorPolicy p;
  p.ID = companionId(node.ID, domain::kMonitorIDSuffix);
  p.NodeID = node.ID;
  p.Enabled = true;
  p.BaseIntervalSec = 300;
  p.FailureBackoff1Sec = 60;
  p.FailureBackoff2Sec = 300;
  p.FailureBackoff3Sec = 900;
  p.MaxRestartAttempts = 3;
  p.DNSCheckEnabled = p.TCPCheckEnabled = p.RouteCheckEnabled = true;
  p.CreatedAt = node.CreatedAt;
  p.UpdatedAt = now;
  p.Version = node.Version;
  return p;
}

}  // namespace

bool isReservedManagedNode(std::string_view node_id, std::string_view unit_name) {
  // Per reserved unit: its bare name and its canonical node id, worked out once.
  static const std::vector<std::array<std::string, 2>> reserved_ids = [] {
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

std::string deriveLiveEffectiveStatus(std::string_view systemd_state, bool route_present) {
  const std::string state = folded(systemd_state);
  if (state == domain::kSystemdActive) {
    return std::string(route_present ? domain::kStatusHealthy : domain::kStatusDegraded);
  }
  if (state == domain::kSystemdInactive) return std::string(domain::kStatusInactive);
  if (isConnecting(state)) return std::string(domain::kStatusActivating);
  return std::string(domain::kStatusError);
}

LiveLastError deriveLiveLastError(std::string_view systemd_state, bool route_present) {
  const std::string state = folded(systemd_state);
  if (state == domain::kSystemdActive && !route_present) {
    return {std::string(domain::kErrRouteMissing), "tunnel route is not present on host"};
  }
  if (isConnecting(state)) {
    return {std::string(domain::kErrServiceConnecting), "systemd unit is still connecting"};
  }
  if (state.empty() || state == domain::kSystemdUnknown) {
    return {std::string(domain::kErrServiceStateUnknown), "systemd state is unknown"};
  }
  if (state == domain::kSystemdActive) return {};
  return {std::string(domain::kErrServiceInactive), "systemd unit is not active"};
}

std::string liveLifecycleStatus(const protocol::ManagedNode& live) {
  const bool disabled =
      base::AsciiLower(live.startup_policy).find(domain::kStartupDisabled) != std::string::npos ||
      base::TrimSpace(live.systemd_state) == domain::kSystemdInactive;
  return std::string(disabled ? domain::kNodeDisabled : domain::kNodeActive);
}

std::string liveDesiredState(const protocol::ManagedNode& live) {
  std::string_view state = base::TrimSpace(live.systemd_state);
  const bool up = state == domain::kSystemdActive || state == domain::kSystemdActivating;
  return std::string(up ? domain::kDesiredRunning : domain::kDesiredStopped);
}

std::string prettyDisplayName(std::string_view unit_name) {
  std::string_view rest = unit_name;
  if (rest.ends_with(".service")) rest.remove_suffix(std::string_view(".service").size());
  if (rest.starts_with("sstp")) rest.remove_prefix(4);
  if (rest.empty()) return std::string(unit_name);
  return base::TrimSpaceCopy(rest);
}

bool isStoppedOverride(std::string_view desired_state, std::string_view startup_policy) {
  return folded(desired_state) == domain::kDesiredStopped ||
         folded(startup_policy).find(domain::kStartupDisabled) != std::string::npos;
}

bool hasStoppedOverride(const domain::NodeService& service) {
  return isStoppedOverride(service.DesiredState, service.StartupPolicy);
}

void applyStoppedOverride(domain::Node& node, const std::optional<domain::NodeService>& service,
                          std::optional<domain::NodeRuntimeState>& runtime) {
  if (!service || !hasStoppedOverride(*service)) return;
  node.LifecycleStatus = domain::kNodeDisabled;
  if (!runtime) return;
  runtime->EffectiveStatus = domain::kStatusStopped;
  if (blank(runtime->SystemdState)) runtime->SystemdState = domain::kSystemdInactive;
  if (blank(runtime->LastErrorCode)) runtime->LastErrorCode = domain::kErrAdminOverrideStopped;
  if (blank(runtime->LastErrorMessage)) {
    runtime->LastErrorMessage = "node stopped by administrator override";
  }
}

std::string inferLiveNodeIDByDestination(const protocol::NATRule& rule,
                                         const std::vector<protocol::ManagedNode>& nodes) {
  return SubnetOwners(nodes).OwnerOf(rule.destination_ip);
}

std::map<std::string, std::int64_t> countLiveNATRulesByNode(
    const std::vector<protocol::NATRule>& rules, const std::vector<protocol::ManagedNode>& nodes) {
  std::map<std::string, std::int64_t> counts;
  if (rules.empty()) return counts;  // the index of thousands of nodes would serve no rule
  // One index of the node list serves every rule.
  const SubnetOwners owners(nodes);
  for (const protocol::NATRule& rule : rules) {
    std::string owner = owners.OwnerOf(rule.destination_ip);
    if (!owner.empty()) ++counts[owner];
  }
  return counts;
}

domain::NodeOverview buildNodeOverview(const storedNodeAggregate& s) {
  domain::NodeOverview o;
  o.ID = s.Node.ID;
  o.Code = s.Node.Code;
  o.DisplayName = s.Node.DisplayName;
  o.Host = s.Node.Host;
  o.Version = s.Node.Version;
  o.MonitorEnabled = s.MonitorPolicy ? s.MonitorPolicy->Enabled : s.Node.MonitorEnabled;
  o.NATRulesCount = s.NATRulesCount;
  o.UpdatedAt = s.Node.UpdatedAt;
  if (s.Service) {
    o.SystemdUnitName = s.Service->SystemdUnitName;
    o.UpdatedAt = std::max(o.UpdatedAt, s.Service->UpdatedAt);
  }
  if (s.Route) {
    o.RemoteSubnet = s.Route->RemoteSubnet;
    o.UpdatedAt = std::max(o.UpdatedAt, s.Route->UpdatedAt);
  }
  if (s.RuntimeState) {
    o.EffectiveStatus = s.RuntimeState->EffectiveStatus;
    o.SystemdState = s.RuntimeState->SystemdState;
    o.PPPInterface = s.RuntimeState->PPPInterface;
    o.LastErrorCode = s.RuntimeState->LastErrorCode;
    o.UpdatedAt = std::max(o.UpdatedAt, s.RuntimeState->UpdatedAt);
  }
  if (s.MonitorPolicy) o.UpdatedAt = std::max(o.UpdatedAt, s.MonitorPolicy->UpdatedAt);
  return o;
}

domain::NodeDetails buildNodeDetails(storedNodeAggregate stored) {
  return detailsOf(std::move(stored));
}

domain::NodeDetails buildLiveNodeDetails(const protocol::ManagedNode& l,
                                         const storedNodeAggregate& s, std::int64_t live_nat_count,
                                         const base::Time& now) {
  const bool stored = s.Present();
  auto first_set = [](std::string_view live, std::string_view kept, std::string_view fallback) {
    if (!blank(live)) return base::TrimSpaceCopy(live);
    if (!kept.empty()) return std::string(kept);
    return std::string(fallback);
  };

  storedNodeAggregate a;
  domain::Node& n = a.Node;
  n.ID = l.node_id;
  n.Code = l.node_id;
  n.DisplayName =
      stored && !blank(s.Node.DisplayName) ? s.Node.DisplayName : prettyDisplayName(l.unit_name);
  n.Host = first_set(l.host, stored ? s.Node.Host : "", l.node_id);
  n.Username = first_set(l.username, stored ? s.Node.Username : "", "admin");
  n.Password = first_set(l.password, stored ? s.Node.Password : "", "");
  n.SSTPPort = l.sstp_port > 0                 ? l.sstp_port
               : stored && s.Node.SSTPPort > 0 ? s.Node.SSTPPort
                                               : 443;
  n.Description = first_set(l.remote_subnet, stored ? s.Node.Description : "", "");
  n.LifecycleStatus = liveLifecycleStatus(l);
  n.SourceOfTruthStatus = domain::kSourceLiveHost;
  n.MonitorEnabled = true;
  n.NATEnabled = true;
  n.UIManaged = stored && s.Node.UIManaged;
  n.CreatedAt = stored && !s.Node.CreatedAt.IsZero() ? s.Node.CreatedAt : now;
  n.UpdatedAt = now;
  n.Version = stored ? s.Node.Version : 1;

  domain::NodeService& svc = a.Service.emplace();
  svc.ID = companionId(n.ID, domain::kServiceIDSuffix);
  svc.NodeID = n.ID;
  svc.SystemdUnitName = l.unit_name;
  svc.DesiredState = liveDesiredState(l);
  svc.StartupPolicy =
      blank(l.startup_policy) ? std::string(domain::kStartupEnabled) : l.startup_policy;
  svc.UnitTemplateVersion = domain::kTemplateLiveHost;
  svc.GenerationSource = domain::kGenLiveScan;
  svc.CreatedAt = n.CreatedAt;
  svc.UpdatedAt = now;
  svc.Version = n.Version;
  if (s.Service) {
    const domain::NodeService& kept = *s.Service;
    if (!blank(kept.DesiredState)) svc.DesiredState = kept.DesiredState;
    if (!blank(kept.StartupPolicy)) svc.StartupPolicy = kept.StartupPolicy;
    if (!blank(kept.UnitTemplateVersion)) svc.UnitTemplateVersion = kept.UnitTemplateVersion;
    if (!blank(kept.GenerationSource)) svc.GenerationSource = kept.GenerationSource;
    svc.LastRenderChecksum = kept.LastRenderChecksum;
    svc.LastAppliedAt = kept.LastAppliedAt;
    if (!kept.CreatedAt.IsZero()) svc.CreatedAt = kept.CreatedAt;
    if (!kept.UpdatedAt.IsZero()) svc.UpdatedAt = kept.UpdatedAt;
    if (kept.Version != 0) svc.Version = kept.Version;
  }

  domain::NodeRoute& route = a.Route.emplace();
  route.ID = companionId(n.ID, domain::kRouteIDSuffix);
  route.NodeID = n.ID;
  route.RemoteSubnet = l.remote_subnet;
  route.RemoteGateway = l.remote_gateway;
  route.RouteApplyMode = domain::kRouteServiceExecStartPost;
  route.RoutePresentExpected = !l.remote_subnet.empty();
  route.CreatedAt = n.CreatedAt;
  route.UpdatedAt = now;
  route.Version = n.Version;
  if (s.Route) {
    if (!s.Route->CreatedAt.IsZero()) route.CreatedAt = s.Route->CreatedAt;
    if (s.Route->Version != 0) route.Version = s.Route->Version;
  }

  domain::NodeRuntimeState& rt = a.RuntimeState.emplace();
  rt.ID = companionId(n.ID, domain::kRuntimeIDSuffix);
  rt.NodeID = n.ID;
  rt.SystemdState = l.systemd_state;
  rt.EffectiveStatus = deriveLiveEffectiveStatus(l.systemd_state, l.route_present_actual);
  rt.RoutePresentActual = l.route_present_actual;
  if (!blank(l.ppp_interface)) rt.PPPInterface = base::TrimSpaceCopy(l.ppp_interface);
  if (LiveLastError e = deriveLiveLastError(l.systemd_state, l.route_present_actual);
      !e.Code.empty()) {
    rt.LastErrorCode = e.Code;
    rt.LastErrorMessage = e.Message;
  }
  rt.LastSeenAt = now;
  const bool healthy = rt.EffectiveStatus == domain::kStatusHealthy;
  if (healthy) rt.LastSuccessAt = now;
  rt.UpdatedAt = now;
  rt.Version = n.Version;
  if (s.RuntimeState) {
    const domain::NodeRuntimeState& kept = *s.RuntimeState;
    if (kept.Version != 0) rt.Version = kept.Version;
    if (!rt.PPPInterface) rt.PPPInterface = kept.PPPInterface;
    rt.LocalTunnelIP = kept.LocalTunnelIP;
    rt.PeerTunnelIP = kept.PeerTunnelIP;
    rt.DNSResolves = kept.DNSResolves;
    rt.TCP443Reachable = kept.TCP443Reachable;
    if (!healthy) rt.LastSuccessAt = kept.LastSuccessAt;
    if (kept.LastSeenAt) rt.LastSeenAt = kept.LastSeenAt;
  }

  a.MonitorPolicy = s.MonitorPolicy ? *s.MonitorPolicy : defaultLiveMonitorPolicy(n, now);
  a.NATRulesCount = std::max(live_nat_count, s.NATRulesCount);
  return detailsOf(std::move(a));
}

// The row of the list without the details behind it: the same fields buildLiveNodeDetails gives
// them, worked out from the few records a row shows.
domain::NodeOverview buildLiveNodeOverview(const protocol::ManagedNode& l,
                                           const storedNodeAggregate& s,
                                           std::int64_t live_nat_count, const base::Time& now) {
  const bool stored = s.Present();
  domain::NodeOverview o;
  o.ID = l.node_id;
  o.Code = l.node_id;
  o.DisplayName =
      stored && !blank(s.Node.DisplayName) ? s.Node.DisplayName : prettyDisplayName(l.unit_name);
  if (!blank(l.host)) {
    o.Host = base::TrimSpaceCopy(l.host);
  } else if (stored && !s.Node.Host.empty()) {
    o.Host = s.Node.Host;
  } else {
    o.Host = l.node_id;
  }
  o.Version = stored ? s.Node.Version : 1;
  o.UpdatedAt = now;
  o.RemoteSubnet = l.remote_subnet;
  o.SystemdUnitName = l.unit_name;
  o.SystemdState = l.systemd_state;
  o.EffectiveStatus = deriveLiveEffectiveStatus(l.systemd_state, l.route_present_actual);
  o.LastErrorCode = deriveLiveLastError(l.systemd_state, l.route_present_actual).Code;
  if (!blank(l.ppp_interface)) {
    o.PPPInterface = base::TrimSpaceCopy(l.ppp_interface);
  } else if (s.RuntimeState) {
    o.PPPInterface = s.RuntimeState->PPPInterface;
  }
  o.MonitorEnabled = s.MonitorPolicy ? s.MonitorPolicy->Enabled : true;
  o.NATRulesCount = std::max(live_nat_count, s.NATRulesCount);

  // The service's wishes as buildLiveNodeDetails merges them: the stored ones win when set.
  const domain::NodeService* kept = s.Service ? &*s.Service : nullptr;
  const std::string desired = kept && !blank(kept->DesiredState) ? kept->DesiredState
                                                                 : liveDesiredState(l);
  const std::string_view startup =
      kept && !blank(kept->StartupPolicy) ? std::string_view(kept->StartupPolicy)
      : blank(l.startup_policy)           ? domain::kStartupEnabled
                                          : std::string_view(l.startup_policy);
  if (isStoppedOverride(desired, startup)) {
    o.EffectiveStatus = domain::kStatusStopped;
    if (blank(o.SystemdState)) o.SystemdState = domain::kSystemdInactive;
    if (blank(o.LastErrorCode)) o.LastErrorCode = domain::kErrAdminOverrideStopped;
  }
  return o;
}

}  // namespace usecase::node
