/*
 * Builds a node together with its service, route, runtime and monitor records, and changes them as
 * one value. Four constructors each translate one kind of input (a create request, a surveyed
 * unit, a live report for display, a live report for storing) into a filled aggregate, and the
 * operations edit an existing one in place. The companion records are optional, so the code
 * creates, skips or drops them case by case. Ids are normally written last by rekey, which reaches
 * just the records present at that moment. Versions tell a stored write, which counts up, from a
 * display value, which repeats the stored number.
 */
#include "domain/node_aggregate.h"

#include <utility>

#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/node_status.h"
#include "domain/values.h"

namespace domain {
namespace {

using base::json::F;

std::string trim(std::string_view s) { return base::TrimSpaceCopy(s); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The service a node gets when it has none: running, started at boot, from the operator's
// template. Not yet keyed to a node; version 0, so that its first save is version 1.
NodeService newService(std::string_view generation_source, const base::Time& now) {
  NodeService s;
  s.DesiredState = kDesiredRunning;
  s.StartupPolicy = kStartupEnabled;
  s.UnitTemplateVersion = kTemplateUI;
  s.GenerationSource = generation_source;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return s;
}

// The version a record gets when it is written over `stored`: one more, or 1 when new.
template <class T>
std::int64_t nextVersion(const std::optional<T>& stored) {
  // The count belongs to the record, not to the node: a service stored at version 4 goes to 5 even
  // when its node goes from 9 to 10.
  return stored ? stored->Version + 1 : 1;
}

// The status a discovered unit is seeded with: its survey's findings, first match wins.
struct SeededStatus {
  // These are views, so they may refer only to text that outlives the call, such as literals; a
  // message composed at run time would be gone before the caller copies it.
  std::string_view status, code, message;
};
SeededStatus seededStatus(const DiscoveredUnit& d) {
  // The order is the priority: a stopped unit whose host also fails to resolve reports just the
  // stopped unit, because the network findings matter only once the unit runs.
  if (d.systemd_state != kSystemdActive) {
    return {kStatusInactive, kErrServiceInactive, "systemd unit is not active"};
  }
  if (!d.dns_ok) return {kStatusDegraded, kErrDNSUnresolved, "remote host does not resolve"};
  // Compared with the exact text "ok", so a survey entry without this key counts as unreachable.
  if (d.tcp443 != "ok") return {kStatusDegraded, kErrTCP443Unreachable, "tcp/443 is unreachable"};
  if (!d.monitor_route_matches_unit) {
    return {kStatusDegraded, kErrRouteMismatch,
            "route observed by monitor does not match unit configuration"};
  }
  return {kStatusHealthy, "", ""};
}

// "sstpOffice.service" -> "Office": the unit name without its suffix and prefix, untrimmed.
std::string_view unitWord(std::string_view name) {
  // The suffix goes first and the prefix second, and both are optional; "sstp_office.service"
  // gives "_office", since underscores are left in place here, unlike in normalizeCode.
  if (name.ends_with(".service")) name.remove_suffix(std::string_view(".service").size());
  if (name.starts_with("sstp")) name.remove_prefix(4);
  return name;
}

// The runtime verdict of an imported unit, from its state exactly as reported and its route.
std::string_view importedStatus(const LiveNode& live) {
  if (live.SystemdState == kSystemdInactive) return kStatusInactive;
  if (live.SystemdState == kSystemdActive) {
    return live.RoutePresentActual ? kStatusHealthy : kStatusDegraded;
  }
  // Any other text ends here, an empty state included, as does "active" with a blank around it,
  // because nothing is trimmed.
  return kStatusError;
}

// "disabled" when the unit is not started at boot or reads exactly "inactive".
std::string_view importedLifecycle(const LiveNode& live) {
  // A substring search over the lowered policy, so the word is found in any letter case and inside
  // a longer text; this needs kStartupDisabled itself to be lower case.
  const bool disabled =
      base::AsciiLower(live.StartupPolicy).find(kStartupDisabled) != std::string::npos ||
      live.SystemdState == kSystemdInactive;
  return disabled ? kNodeDisabled : kNodeActive;
}

}  // namespace

const base::json::Fields<DiscoveredUnit>& DiscoveredUnit::JsonFields() {
  using D = DiscoveredUnit;
  // Built on the first call and kept for the life of the program, which is what makes the returned
  // reference valid. The text is the JSON key and the pointer is the member behind it, so renaming
  // a member must not change its key by accident.
  static const base::json::Fields<D> f = {
      F("service_name", &D::service_name),
      F("host", &D::host),
      F("systemd_state", &D::systemd_state),
      F("enabled_state", &D::enabled_state),
      F("route_network", &D::route_network),
      F("route_gateway", &D::route_gateway),
      F("custom_route_command", &D::custom_route_command),
      F("kernel_ppp_dev", &D::kernel_ppp_dev),
      F("monitor_route_matches_unit", &D::monitor_route_matches_unit),
      F("present_in_monitor_script", &D::present_in_monitor_script),
      F("dns_ok", &D::dns_ok),
      F("tcp443", &D::tcp443),
  };
  return f;
}

// Id, node id and version are left to the caller: the constructors that store a first record set
// version 1, FromImport uses nextVersion, and Update counts up from what it gets here.
MonitorPolicy DefaultMonitorPolicy(bool enabled, const base::Time& now) {
  MonitorPolicy p;
  p.Enabled = enabled;
  p.BaseIntervalSec = 300;
  p.FailureBackoff1Sec = 60;
  p.FailureBackoff2Sec = 300;
  p.FailureBackoff3Sec = 900;
  p.MaxRestartAttempts = 3;
  p.DNSCheckEnabled = p.TCPCheckEnabled = p.RouteCheckEnabled = true;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

// Absent companions are skipped, not created, so a record added after this call has no id unless
// its builder sets one. For "sstp_office" the service gets the id "sstp_office:service" and the
// node id "sstp_office".
void NodeAggregate::rekey(const std::string& node_id) {
  node.ID = node_id;
  if (service) {
    service->ID = ServiceID(node_id);
    service->NodeID = node_id;
  }
  if (route) {
    route->ID = RouteID(node_id);
    route->NodeID = node_id;
  }
  if (runtime) {
    runtime->ID = RuntimeID(node_id);
    runtime->NodeID = node_id;
  }
  if (monitor) {
    monitor->ID = MonitorID(node_id);
    monitor->NodeID = node_id;
  }
}

// The new record is keyed to the id the node has now; inside Update that is still the old id, and
// the closing rekey corrects it. The reference points into this aggregate and must not be used
// after the runtime is reset or the aggregate is gone.
NodeRuntimeState& NodeAggregate::EnsureRuntime() {
  if (!runtime) {
    runtime.emplace();
    runtime->ID = RuntimeID(node.ID);
    runtime->NodeID = node.ID;
  }
  return *runtime;
}

// --- named constructors ----------------------------------------------------------------------

NodeAggregate NodeAggregate::Create(const NewNode& in, std::string_view code,
                                    const base::Time& now) {
  // Works on a copy, so that defaults can be filled in while the request stays untouched.
  NewNodeMonitor m = in.Monitor;
  if (m.BaseIntervalSec == 0) m.BaseIntervalSec = 300;
  if (m.MaxRestartAttempts == 0) m.MaxRestartAttempts = 3;
  // All three checks off cannot be told from "not given", so it turns all of them on. A request
  // with only the DNS check on is kept as it is.
  if (!m.DNSCheckEnabled && !m.TCPCheckEnabled && !m.RouteCheckEnabled) {
    m.DNSCheckEnabled = m.TCPCheckEnabled = m.RouteCheckEnabled = true;
  }
  NodeAggregate a;
  Node& n = a.node;
  n.Code = code;
  n.DisplayName = trim(in.DisplayName);
  n.Host = trim(in.Host);
  n.SSTPPort = in.SSTPPort == 0 ? 443 : in.SSTPPort;
  // The user name default is decided before trimming: a name of blanks is kept (empty).
  n.Username = in.Username.empty() ? "admin" : trim(in.Username);
  n.Password = trim(in.Password);
  n.Description = trim(in.Description);
  n.MonitorEnabled = m.Enabled;
  n.LifecycleStatus = kNodePlanned;
  n.SourceOfTruthStatus = kSourceUIDesiredState;
  n.NATEnabled = true;
  n.UIManaged = true;
  n.CreatedAt = n.UpdatedAt = now;
  n.Version = 1;

  // Desired state and startup policy come from the template, since a create request has no say in
  // them.
  NodeService& s = a.service.emplace(newService(kGenPanelCreate, now));
  s.SystemdUnitName = systemdUnitNameFromCode(code);
  s.Version = 1;

  // The test is on the trimmed text, so a subnet of blanks creates no route; its gateway and apply
  // mode are then dropped as well.
  if (std::string subnet = trim(in.Route.RemoteSubnet); !subnet.empty()) {
    NodeRoute& r = a.route.emplace();
    r.RemoteSubnet = std::move(subnet);
    r.RemoteGateway = trim(in.Route.RemoteGateway);
    // Taken as given when not empty, without the trimming the other texts get.
    r.RouteApplyMode = in.Route.RouteApplyMode.empty() ? std::string(kRouteServiceExecStartPost)
                                                       : in.Route.RouteApplyMode;
    r.RoutePresentExpected = true;
    r.CreatedAt = r.UpdatedAt = now;
    r.Version = 1;
  }

  // Nothing has been observed yet: the systemd state is unknown and the error fields carry the
  // reason for waiting, not a failure.
  NodeRuntimeState& rt = a.runtime.emplace();
  rt.SystemdState = kSystemdUnknown;
  rt.EffectiveStatus = kStatusPendingApply;
  rt.LastErrorCode = kErrAwaitingApply;
  rt.LastErrorMessage = "desired state created, waiting for agent execution";
  rt.UpdatedAt = now;
  rt.Version = 1;

  // The default policy supplies the back-offs, which a request cannot set; the lines below then
  // lay the completed request values over it.
  MonitorPolicy& p = a.monitor.emplace(DefaultMonitorPolicy(m.Enabled, now));
  p.BaseIntervalSec = m.BaseIntervalSec;
  p.MaxRestartAttempts = m.MaxRestartAttempts;
  p.DNSCheckEnabled = m.DNSCheckEnabled;
  p.TCPCheckEnabled = m.TCPCheckEnabled;
  p.RouteCheckEnabled = m.RouteCheckEnabled;
  p.Version = 1;

  // Must follow the creation of all companions, or they would stay without ids. The id goes
  // through the unit name: the code "office_north" gives "sstpOfficeNorth.service" and then
  // "sstp_office_north".
  a.rekey(canonicalNodeIDFromCode(code));
  return a;
}

NodeAggregate NodeAggregate::FromDiscovery(const DiscoveredUnit& d, const base::Time& now) {
  // Serves as both code and node id. Capitals do not split words here: "sstpOfficeNorth.service"
  // becomes "sstp_officenorth", where canonicalNodeIDFromUnitName would give "sstp_office_north".
  const std::string code = normalizeCode(d.service_name);
  const SeededStatus status = seededStatus(d);
  NodeAggregate a;

  Node& n = a.node;
  n.Code = code;
  n.DisplayName = unitWord(d.service_name);
  n.Host = d.host;
  n.SSTPPort = 443;
  n.Username = "admin";
  n.LifecycleStatus = d.enabled_state == kStartupDisabled ? kNodeDisabled : kNodeActive;
  n.SourceOfTruthStatus = kSourceImportedUnverified;
  n.Description = d.route_network;
  n.MonitorEnabled = d.present_in_monitor_script;
  n.NATEnabled = true;
  n.UIManaged = false;
  n.CreatedAt = n.UpdatedAt = now;
  n.Version = 1;

  // Does not start from newService, because desired state and startup policy must mirror what the
  // survey saw: a unit found stopped is wanted stopped, so importing it does not ask for a start.
  NodeService& s = a.service.emplace();
  s.SystemdUnitName = d.service_name;
  s.DesiredState = d.systemd_state == kSystemdActive ? kDesiredRunning : kDesiredStopped;
  s.StartupPolicy = d.enabled_state;
  s.UnitTemplateVersion = kTemplateDiscovery;
  s.GenerationSource = kGenDiscoveryImport;
  s.LastAppliedAt = now;
  s.CreatedAt = s.UpdatedAt = now;
  s.Version = 1;

  // The store keeps no route without a subnet (the subnet is its unique key).
  if (!d.route_network.empty()) {
    NodeRoute& r = a.route.emplace();
    r.RemoteSubnet = d.route_network;
    r.RemoteGateway = d.route_gateway;
    r.RouteApplyMode = d.custom_route_command ? kRouteCustomScript : kRouteServiceExecStartPost;
    r.RoutePresentExpected = true;
    // One survey flag feeds three places: this conflict mark, the observed route below and the
    // mismatch case of seededStatus.
    r.ConflictsWithExisting = !d.monitor_route_matches_unit;
    r.CreatedAt = r.UpdatedAt = now;
    r.Version = 1;
  }

  NodeRuntimeState& rt = a.runtime.emplace();
  rt.SystemdState = d.systemd_state;
  rt.EffectiveStatus = status.status;
  rt.LastErrorCode = status.code;
  rt.LastErrorMessage = status.message;
  if (!d.kernel_ppp_dev.empty()) rt.PPPInterface = d.kernel_ppp_dev;
  rt.RoutePresentActual = d.monitor_route_matches_unit;
  rt.DNSResolves = d.dns_ok;
  rt.TCP443Reachable = d.tcp443 == "ok";
  rt.LastSeenAt = now;
  // Set just for a healthy unit, so any other one starts without a recorded success.
  if (status.status == kStatusHealthy) rt.LastSuccessAt = now;
  rt.UpdatedAt = now;
  rt.Version = 1;

  // Enabled by the same flag as the node's MonitorEnabled above, which keeps the two in agreement.
  a.monitor = DefaultMonitorPolicy(d.present_in_monitor_script, now);
  a.monitor->Version = 1;

  a.rekey(code);
  return a;
}

NodeAggregate NodeAggregate::FromLive(const LiveNode& l, const NodeAggregate* s,
                                      const base::Time& now, bool row_only) {
  // Picks the live text (trimmed) if it is not blank, then the stored text as it stands, then the
  // fallback. It returns an owned string because the middle argument may view a temporary that
  // ends with the calling statement.
  auto first_set = [](std::string_view live, std::string_view kept, std::string_view fallback) {
    if (!blank(live)) return trim(live);
    if (!kept.empty()) return std::string(kept);
    return std::string(fallback);
  };
  const Node* kept = s ? &s->node : nullptr;
  const bool full = !row_only;

  NodeAggregate a;
  Node& n = a.node;
  n.ID = l.NodeID;
  n.Code = l.NodeID;
  // Here the stored value wins over the live one, the reverse of the host below: a name once
  // stored is not replaced by one derived from the unit.
  n.DisplayName = kept && !blank(kept->DisplayName) ? kept->DisplayName
                                                    : prettyDisplayName(l.UnitName);
  n.Host = first_set(l.Host, kept ? kept->Host : "", l.NodeID);
  // Settled before the companions are built, since they fall back to this time and to the version
  // below when they have none of their own.
  n.CreatedAt = kept && !kept->CreatedAt.IsZero() ? kept->CreatedAt : now;
  n.UpdatedAt = now;
  // Not counted up, as this value is for showing; a caller can compare it with the stored version.
  // A node the store does not know shows 1.
  n.Version = kept ? kept->Version : 1;
  if (full) {
    n.Username = first_set(l.Username, kept ? kept->Username : "", "admin");
    n.Password = first_set(l.Password, kept ? kept->Password : "", "");
    // A live port of 0 with a stored 8443 gives 8443; with nothing stored it gives 443.
    n.SSTPPort = l.SSTPPort > 0                  ? l.SSTPPort
                 : kept && kept->SSTPPort > 0    ? kept->SSTPPort
                                                 : 443;
    n.Description = first_set(l.RemoteSubnet, kept ? kept->Description : "", "");
    n.LifecycleStatus = liveLifecycleStatus(l);
    n.SourceOfTruthStatus = kSourceLiveHost;
    n.MonitorEnabled = true;
    n.NATEnabled = true;
    n.UIManaged = kept && kept->UIManaged;
  }

  // The service's wishes: the stored ones win when set.
  NodeService& svc = a.service.emplace();
  svc.SystemdUnitName = l.UnitName;
  const NodeService* ks = s && s->service ? &*s->service : nullptr;
  // A stored wish is not overruled by the present state: a unit stored as wanted running still
  // shows that wish while the host reports it stopped.
  svc.DesiredState = ks && !blank(ks->DesiredState) ? ks->DesiredState : liveDesiredState(l);
  svc.StartupPolicy = ks && !blank(ks->StartupPolicy) ? ks->StartupPolicy
                      : blank(l.StartupPolicy)        ? std::string(kStartupEnabled)
                                                      : l.StartupPolicy;
  if (full) {
    svc.UnitTemplateVersion = ks && !blank(ks->UnitTemplateVersion) ? ks->UnitTemplateVersion
                                                                     : std::string(kTemplateLiveHost);
    svc.GenerationSource =
        ks && !blank(ks->GenerationSource) ? ks->GenerationSource : std::string(kGenLiveScan);
    svc.CreatedAt = ks && !ks->CreatedAt.IsZero() ? ks->CreatedAt : n.CreatedAt;
    svc.UpdatedAt = ks && !ks->UpdatedAt.IsZero() ? ks->UpdatedAt : now;
    svc.Version = ks && ks->Version != 0 ? ks->Version : n.Version;
    if (ks) {
      svc.LastRenderChecksum = ks->LastRenderChecksum;
      svc.LastAppliedAt = ks->LastAppliedAt;
    }
  }

  // Created even when the host reports no subnet, unlike in the other constructors. Readers must
  // look at the subnet or RoutePresentExpected, not at the mere presence of the record.
  NodeRoute& route = a.route.emplace();
  route.RemoteSubnet = l.RemoteSubnet;
  if (full) {
    const NodeRoute* kr = s && s->route ? &*s->route : nullptr;
    route.RemoteGateway = l.RemoteGateway;
    route.RouteApplyMode = kRouteServiceExecStartPost;
    route.RoutePresentExpected = !l.RemoteSubnet.empty();
    route.CreatedAt = kr && !kr->CreatedAt.IsZero() ? kr->CreatedAt : n.CreatedAt;
    route.UpdatedAt = now;
    route.Version = kr && kr->Version != 0 ? kr->Version : n.Version;
  }

  // The unit's state as the host reports it; what the store observed fills in the rest.
  const NodeRuntimeState* kt = s && s->runtime ? &*s->runtime : nullptr;
  NodeRuntimeState& rt = a.runtime.emplace();
  rt.SystemdState = l.SystemdState;
  rt.EffectiveStatus = deriveLiveEffectiveStatus(l.SystemdState, l.RoutePresentActual);
  // A healthy unit has no error to derive: most of a list of thousands skips the work.
  if (rt.EffectiveStatus != kStatusHealthy) {
    LiveLastError e = deriveLiveLastError(l.SystemdState, l.RoutePresentActual);
    rt.LastErrorCode = std::move(e.Code);
    rt.LastErrorMessage = std::move(e.Message);
  }
  // A unit that is down may report no interface; the last stored name is then shown instead of a
  // blank.
  if (!blank(l.PPPInterface)) {
    rt.PPPInterface = trim(l.PPPInterface);
  } else if (kt) {
    rt.PPPInterface = kt->PPPInterface;
  }
  if (full) {
    const bool healthy = rt.EffectiveStatus == kStatusHealthy;
    rt.RoutePresentActual = l.RoutePresentActual;
    rt.LastSeenAt = kt && kt->LastSeenAt ? kt->LastSeenAt : now;
    // Healthy now counts as a success now; otherwise the last stored success remains, or none. The
    // explicit optional gives the branches a common type.
    rt.LastSuccessAt = healthy ? std::optional<base::Time>(now)
                       : kt    ? kt->LastSuccessAt
                               : std::nullopt;
    rt.UpdatedAt = now;
    rt.Version = kt && kt->Version != 0 ? kt->Version : n.Version;
    // The live report does not supply these observations here, so without a stored runtime they
    // stay at their defaults.
    if (kt) {
      rt.LocalTunnelIP = kt->LocalTunnelIP;
      rt.PeerTunnelIP = kt->PeerTunnelIP;
      rt.DNSResolves = kt->DNSResolves;
      rt.TCP443Reachable = kt->TCP443Reachable;
    }
  }

  // Leaves before rekey, so the companions of a row have no ids and the policy holds nothing but
  // its on/off flag; a row must not be written to the store.
  if (row_only) {
    a.monitor = MonitorPolicy{.Enabled = s && s->monitor ? s->monitor->Enabled : true};
    return a;
  }
  // Runs while the monitor is still absent, so a stored policy copied below keeps its own ids and
  // a default one is keyed by hand.
  a.rekey(l.NodeID);
  // A stored policy is shown as the store holds it; without one, the default.
  if (s && s->monitor) {
    a.monitor = *s->monitor;
  } else {
    a.monitor = DefaultMonitorPolicy(true, n.CreatedAt);
    a.monitor->ID = MonitorID(l.NodeID);
    a.monitor->NodeID = l.NodeID;
    a.monitor->UpdatedAt = now;
    a.monitor->Version = n.Version;
  }
  return a;
}

NodeAggregate NodeAggregate::FromImport(const LiveNode& l, const NodeAggregate* s,
                                        const base::Time& now) {
  const bool stored = s != nullptr;
  NodeAggregate a;

  Node& n = a.node;
  // Starting from the stored node keeps the fields not assigned below. Host, port and user name
  // are not among them: a gap in the live report takes the default, not the stored value as in
  // FromLive.
  n = stored ? s->node : Node{};
  n.Code = l.NodeID;
  n.DisplayName = prettyDisplayName(l.UnitName);
  n.Host = blank(l.Host) ? l.NodeID : trim(l.Host);
  n.SSTPPort = l.SSTPPort > 0 ? l.SSTPPort : 443;
  n.Username = blank(l.Username) ? "admin" : trim(l.Username);
  // A blank live password does not erase a stored one; it is written only where none is stored.
  if (!blank(l.Password) || n.Password.empty()) n.Password = trim(l.Password);
  n.LifecycleStatus = importedLifecycle(l);
  n.SourceOfTruthStatus = kSourceImportedLive;
  n.Description = l.RemoteSubnet;
  n.MonitorEnabled = true;
  n.NATEnabled = true;
  n.UIManaged = false;
  n.UpdatedAt = now;
  if (!stored || n.CreatedAt.IsZero()) n.CreatedAt = now;
  n.Version = stored ? s->node.Version + 1 : 1;

  // A named empty optional lets the reference below bind to either side without copying the stored
  // record; a temporary in its place would force a copy. The same pattern serves the route,
  // runtime and monitor.
  const std::optional<NodeService> no_service;
  const std::optional<NodeService>& kept_service = stored ? s->service : no_service;
  NodeService& svc = a.service.emplace();
  svc.SystemdUnitName = l.UnitName;
  // The import takes the present state as the wish, so any stored desired state is replaced.
  svc.DesiredState =
      base::TrimSpace(l.SystemdState) == kSystemdActive ? kDesiredRunning : kDesiredStopped;
  svc.StartupPolicy = blank(l.StartupPolicy) ? std::string(kStartupEnabled) : trim(l.StartupPolicy);
  svc.UnitTemplateVersion = kTemplateImportLive;
  svc.GenerationSource = kGenLiveImport;
  svc.LastAppliedAt = now;
  svc.CreatedAt = kept_service ? kept_service->CreatedAt : now;
  svc.UpdatedAt = now;
  svc.Version = nextVersion(kept_service);

  if (!blank(l.RemoteSubnet)) {
    const std::optional<NodeRoute> no_route;
    const std::optional<NodeRoute>& kept_route = stored ? s->route : no_route;
    NodeRoute& r = a.route.emplace();
    r.RemoteSubnet = l.RemoteSubnet;
    r.RemoteGateway = l.RemoteGateway;
    r.RouteApplyMode = kRouteServiceExecStartPost;
    r.RoutePresentExpected = true;
    r.ConflictsWithExisting = false;
    r.CreatedAt = kept_route ? kept_route->CreatedAt : now;
    r.UpdatedAt = now;
    r.Version = nextVersion(kept_route);
  }

  const std::optional<NodeRuntimeState> no_runtime;
  const std::optional<NodeRuntimeState>& kept_runtime = stored ? s->runtime : no_runtime;
  // Starts from the stored runtime, so observations the import does not set survive, as does the
  // last success when the unit is not healthy.
  NodeRuntimeState& rt = a.runtime.emplace(kept_runtime.value_or(NodeRuntimeState{}));
  rt.SystemdState = l.SystemdState;
  rt.EffectiveStatus = importedStatus(l);
  rt.RoutePresentActual = l.RoutePresentActual;
  rt.LastSeenAt = now;
  if (rt.EffectiveStatus == kStatusHealthy) rt.LastSuccessAt = now;
  rt.UpdatedAt = now;
  rt.Version = nextVersion(kept_runtime);

  const std::optional<MonitorPolicy> no_monitor;
  const std::optional<MonitorPolicy>& kept_monitor = stored ? s->monitor : no_monitor;
  // The operator's intervals, checks and on/off choice survive an import; just the time, version
  // and ids are rewritten.
  MonitorPolicy& p = a.monitor.emplace(kept_monitor ? *kept_monitor
                                                    : DefaultMonitorPolicy(true, now));
  p.UpdatedAt = now;
  p.Version = nextVersion(kept_monitor);

  // Comes before the stored route is put back, so that route keeps its own ids, version and times
  // untouched.
  a.rekey(l.NodeID);
  // Without a subnet the host says nothing of the route: the stored one stays as it is.
  if (blank(l.RemoteSubnet) && stored) a.route = s->route;
  return a;
}

// --- operations ------------------------------------------------------------------------------

void NodeAggregate::Update(const NodeChanges& in, const base::Time& now) {
  const std::string old_id = node.ID;
  std::string new_id = old_id;
  // Without a code the id is not derived again. With one, different codes can still give one id:
  // "office" and "sstp_office" both lead to "sstp_office", so such a change is no rename.
  if (in.Code) {
    node.Code = *in.Code;
    new_id = canonicalNodeIDFromCode(node.Code);
  }
  const bool rename = new_id != old_id;

  if (in.DisplayName) node.DisplayName = trim(*in.DisplayName);
  if (in.Description) node.Description = trim(*in.Description);
  if (in.Host) node.Host = trim(*in.Host);
  if (in.Password) node.Password = trim(*in.Password);
  if (in.Username) {
    node.Username = trim(*in.Username);
    // Unlike in Create, a user name of blanks also becomes the default, since the test follows the
    // trimming.
    if (node.Username.empty()) node.Username = "admin";
  }
  if (in.SSTPPort) node.SSTPPort = *in.SSTPPort > 0 ? *in.SSTPPort : 443;
  node.UpdatedAt = now;
  node.Version++;

  // The route moves with a rename and takes the present route fields; it is kept only with a
  // subnet, so clearing the subnet removes it.
  const bool route_touched = in.Route.has_value() || rename;
  if (route_touched) {
    // Edits a copy, or a fresh route when none exists, so that the subnet test below can decide
    // whether it is stored at all.
    NodeRoute r = route.value_or(NodeRoute{.CreatedAt = now});
    if (in.Route && in.Route->RemoteSubnet) {
      r.RemoteSubnet = trim(*in.Route->RemoteSubnet);
      r.RoutePresentExpected = !r.RemoteSubnet.empty();
    }
    if (in.Route && in.Route->RemoteGateway) r.RemoteGateway = trim(*in.Route->RemoteGateway);
    r.RouteApplyMode = kRouteServiceExecStartPost;
    r.UpdatedAt = now;
    r.Version++;
    // Also catches the rename of a node without a route: the fresh record has no subnet and is
    // dropped, so no empty route appears.
    if (blank(r.RemoteSubnet)) {
      route.reset();
    } else {
      route = std::move(r);
    }
  }

  // The monitor policy moves with a rename and takes the present monitor fields. A node without
  // one gets it from a template that is off and has no interval until the operator sets one.
  if (in.Monitor.has_value() || rename) {
    if (!monitor) {
      monitor = DefaultMonitorPolicy(false, now);
      monitor->BaseIntervalSec = 0;
    }
    if (in.Monitor && in.Monitor->Enabled) {
      // The flag is held by both the node and the policy and has to change in both.
      monitor->Enabled = node.MonitorEnabled = *in.Monitor->Enabled;
    }
    if (in.Monitor && in.Monitor->BaseIntervalSec) {
      monitor->BaseIntervalSec = *in.Monitor->BaseIntervalSec;
    }
    monitor->UpdatedAt = now;
    monitor->Version++;
  }

  NodeRuntimeState& rt = EnsureRuntime();
  rt.EffectiveStatus = kStatusPendingApply;
  rt.LastErrorCode = kErrAwaitingApply;
  rt.LastErrorMessage = "desired state updated, waiting for agent execution";
  rt.UpdatedAt = now;
  rt.Version++;

  // The template has version 0, so the increment below makes a newly added service version 1.
  if (!service) service = newService(kGenPanelUpdate, now);
  // Derived from the code on each update, even one that does not touch the code.
  service->SystemdUnitName = systemdUnitNameFromCode(node.Code);
  service->UpdatedAt = now;
  service->Version++;

  // Last, so that companions created above are keyed too and every one present moves to the new id
  // together.
  rekey(new_id);
}

// Service, route and monitor are left as they are, and a node without a runtime state is not given
// one.
void NodeAggregate::Archive(const base::Time& now) {
  node.LifecycleStatus = kNodeArchived;
  node.UpdatedAt = now;
  node.DeletedAt = now;
  node.Version++;
  if (runtime) {
    runtime->EffectiveStatus = kStatusArchived;
    runtime->LastErrorCode = kErrArchived;
    runtime->LastErrorMessage = "node archived from panel";
    runtime->UpdatedAt = now;
    runtime->Version++;
  }
}

// Lifecycle and deletion time stay unchanged, since the removal is still to be carried out. The
// waiting mark lives in the runtime state, which is therefore created when missing.
void NodeAggregate::ScheduleDelete(const base::Time& now) {
  node.UpdatedAt = now;
  node.Version++;
  NodeRuntimeState& rt = EnsureRuntime();
  rt.EffectiveStatus = kStatusPendingApply;
  rt.LastErrorCode = kErrAwaitingDelete;
  rt.LastErrorMessage = "node deletion scheduled, waiting for agent execution";
  rt.UpdatedAt = now;
  rt.Version++;
}

void NodeAggregate::ApplyAction(std::string_view job_type, const base::Time& now) {
  const bool stop = job_type == kJobNodeStop;
  // Leaves before anything is written, so an ignored job moves neither a version nor a time.
  if (!service || (!stop && job_type != kJobNodeStart && job_type != kJobNodeRestart)) return;
  service->DesiredState = stop ? kDesiredStopped : kDesiredRunning;
  service->StartupPolicy = stop ? kStartupDisabled : kStartupEnabled;
  service->UpdatedAt = now;
  service->Version++;

  NodeRuntimeState& rt = EnsureRuntime();
  // A stop is recorded as inactive at once, while a start or restart keeps the last reported state
  // and only fills an empty one, because the unit has not been seen running yet.
  if (stop || rt.SystemdState.empty()) rt.SystemdState = kSystemdInactive;
  if (stop) {
    rt.EffectiveStatus = kStatusStopped;
    rt.LastErrorCode = kErrAdminOverrideStopped;
    rt.LastErrorMessage = "node stopped by administrator override";
    rt.LastSeenAt = now;
  } else {
    // "start scheduled from panel" for "node.start".
    std::string_view action = job_type.substr(job_type.find('.') + 1);
    // Clearing the code removes an earlier error, such as the administrator stop, while the
    // message tells what is pending.
    rt.EffectiveStatus = kStatusPendingApply;
    rt.LastErrorCode.clear();
    rt.LastErrorMessage = std::string(action) + " scheduled from panel";
  }
  rt.UpdatedAt = now;
  rt.Version++;
}

}  // namespace domain
