#include "usecase/system/import_service.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/live_merge.h"

namespace usecase::system {
namespace {

using repository::Tx;

constexpr std::string_view kNodesRequestID = "system-import-live-nodes";
constexpr std::string_view kNATRequestID = "system-import-live-nat";
constexpr std::string_view kImportedComment = "imported from live iptables";
constexpr std::string_view kImportedPurpose = "imported_live";
constexpr std::string_view kAuditObjectID = "server_state";

std::string trim(std::string_view s) { return base::TrimSpaceCopy(s); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The stored record, std::nullopt when there is none, or the store's error.
template <class T>
base::Result<std::optional<T>> stored(base::Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (base::Is(r.error(), repository::ErrNotFound)) return std::optional<T>();
  return base::Fail(r.error());
}

// The version a record gets when saved: one more than the stored one, 1 when new.
template <class T>
std::int64_t nextVersion(const std::optional<T>& stored) {
  return stored ? stored->Version + 1 : 1;
}

// "disabled" when the unit is not started at boot or is exactly "inactive", else "active".
std::string lifecycleFromManagedNode(const protocol::ManagedNode& live) {
  const bool disabled =
      base::AsciiLower(live.startup_policy).find(domain::kStartupDisabled) != std::string::npos ||
      live.systemd_state == domain::kSystemdInactive;
  return std::string(disabled ? domain::kNodeDisabled : domain::kNodeActive);
}

// The runtime verdict from the unit's state as reported (not trimmed) and the route.
std::string importedEffectiveStatus(const protocol::ManagedNode& live) {
  if (live.systemd_state == domain::kSystemdInactive) return std::string(domain::kStatusInactive);
  if (live.systemd_state == domain::kSystemdActive) {
    return std::string(live.route_present_actual ? domain::kStatusHealthy
                                                 : domain::kStatusDegraded);
  }
  return std::string(domain::kStatusError);
}

std::string importedNATRuleName(std::string_view node_id, std::string_view protocol,
                                std::int64_t port) {
  return std::string(node_id) + "-" + base::AsciiLower(protocol) + "-" + std::to_string(port);
}

// The first live node, in the agent's order, whose subnet holds the destination.
std::optional<std::string> inferNodeIDByDestination(
    std::string_view destination, const std::vector<protocol::ManagedNode>& live) {
  auto addr = base::IPAddr::Parse(base::TrimSpace(destination));
  if (!addr) return std::nullopt;
  for (const protocol::ManagedNode& node : live) {
    auto subnet = base::IPPrefix::Parse(base::TrimSpace(node.remote_subnet));
    if (subnet && subnet->Contains(*addr)) return node.node_id;
  }
  return std::nullopt;
}

bool sameBinding(const domain::NATRule& stored, const protocol::NATRule& live) {
  return base::EqualFoldAscii(stored.ExternalIP, live.external_ip) &&
         stored.ExternalPort == live.external_port &&
         base::EqualFoldAscii(stored.Protocol, live.protocol);
}

bool holdsBinding(const domain::NATRule& rule) {
  return rule.Enabled && rule.LifecycleStatus != domain::kRuleArchived;
}

// The stored rule a live rule refreshes: the one that holds the same binding, else the first
// with it (an archived or disabled one, which comes back). Taking the first alone would pick an
// archived rule over the one that holds the binding now, and reviving it would clash.
const domain::NATRule* matchStoredRule(const std::vector<domain::NATRule>& stored,
                                       const protocol::NATRule& live) {
  const domain::NATRule* first = nullptr;
  for (const domain::NATRule& rule : stored) {
    if (!sameBinding(rule, live)) continue;
    if (holdsBinding(rule)) return &rule;
    if (first == nullptr) first = &rule;
  }
  return first;
}

// One import: the records it writes, in one transaction, with the time it took once.
class Importer {
 public:
  Importer(const base::ContextPtr& ctx, Tx& tx, base::Time now)
      : ctx_(ctx), tx_(tx), now_(now), next_rule_number_(now.UnixNano()) {}

  // Saves the node, its service, its route (when the live node has a subnet), its runtime
  // state and its monitor policy; true when the node was not stored before.
  base::Result<bool> upsertManagedNode(const protocol::ManagedNode& live) {
    const std::string& id = live.node_id;
    ASSIGN_OR_RETURN(auto node, stored(tx_.Nodes().Get(ctx_, id)));
    const bool created = !node.has_value();
    RETURN_IF_ERROR(tx_.Nodes().Save(ctx_, importedNode(live, node)));
    ASSIGN_OR_RETURN(auto service, stored(tx_.NodeServices().GetByNode(ctx_, id)));
    RETURN_IF_ERROR(tx_.NodeServices().Save(ctx_, importedService(live, service)));
    if (!blank(live.remote_subnet)) {
      ASSIGN_OR_RETURN(auto route, stored(tx_.NodeRoutes().GetByNode(ctx_, id)));
      RETURN_IF_ERROR(tx_.NodeRoutes().Save(ctx_, importedRoute(live, route)));
    }
    ASSIGN_OR_RETURN(auto runtime, stored(tx_.NodeRuntimeStates().GetByNode(ctx_, id)));
    RETURN_IF_ERROR(tx_.NodeRuntimeStates().Save(ctx_, importedRuntime(live, runtime)));
    ASSIGN_OR_RETURN(auto policy, stored(tx_.MonitorPolicies().GetByNode(ctx_, id)));
    RETURN_IF_ERROR(tx_.MonitorPolicies().Save(ctx_, importedPolicy(live, policy)));
    return created;
  }

  // Refreshes the stored rule with the live rule's binding, or stores a new one; true when new.
  base::Result<bool> upsertLiveNATRule(const std::string& node_id,
                                       const std::vector<domain::NATRule>& stored,
                                       const protocol::NATRule& live) {
    const std::string name = importedNATRuleName(node_id, live.protocol, live.external_port);
    if (const domain::NATRule* match = matchStoredRule(stored, live)) {
      domain::NATRule rule = *match;
      rule.NodeID = node_id;
      rule.DestinationIP = live.destination_ip;
      rule.DestinationPort = live.destination_port;
      rule.Enabled = true;
      rule.LifecycleStatus = domain::kRuleActive;
      rule.VerificationStatus = domain::kVerifyApplied;
      rule.Comment = kImportedComment;
      if (blank(rule.Name)) rule.Name = name;
      if (blank(rule.Purpose)) rule.Purpose = kImportedPurpose;
      rule.UpdatedAt = now_;
      rule.Version += 1;
      RETURN_IF_ERROR(tx_.NATRules().Save(ctx_, rule));
      return false;
    }
    domain::NATRule rule;
    ASSIGN_OR_RETURN(rule.ID, newRuleID());
    rule.NodeID = node_id;
    rule.Name = name;
    rule.ExternalIP = live.external_ip;
    rule.ExternalPort = live.external_port;
    rule.Protocol = base::AsciiLower(live.protocol);
    rule.DestinationIP = live.destination_ip;
    rule.DestinationPort = live.destination_port;
    rule.SortOrder = live.external_port;
    rule.Purpose = kImportedPurpose;
    rule.LifecycleStatus = domain::kRuleActive;
    rule.VerificationStatus = domain::kVerifyApplied;
    rule.Comment = kImportedComment;
    rule.Enabled = true;
    rule.CreatedAt = rule.UpdatedAt = now_;
    rule.Version = 1;
    RETURN_IF_ERROR(tx_.NATRules().Save(ctx_, rule));
    return true;
  }

  base::Status saveAudit() {
    domain::AuditLog entry;
    entry.ID = "audit_" + std::to_string(now_.UnixNano());
    entry.Action = domain::kAuditSystemImportLive;
    entry.ObjectType = domain::kObjectSystem;
    entry.ObjectID = kAuditObjectID;
    entry.Result = domain::kAuditAccepted;
    entry.CreatedAt = now_;
    return tx_.AuditLogs().Save(ctx_, entry);
  }

 private:
  domain::Node importedNode(const protocol::ManagedNode& live,
                            const std::optional<domain::Node>& stored) const {
    domain::Node n = stored.value_or(domain::Node{});
    n.ID = live.node_id;
    n.Code = live.node_id;
    n.DisplayName = usecase::node::prettyDisplayName(live.unit_name);
    n.Host = blank(live.host) ? live.node_id : trim(live.host);
    n.SSTPPort = live.sstp_port > 0 ? live.sstp_port : 443;
    n.Username = blank(live.username) ? "admin" : trim(live.username);
    if (!blank(live.password) || n.Password.empty()) n.Password = trim(live.password);
    n.LifecycleStatus = lifecycleFromManagedNode(live);
    n.SourceOfTruthStatus = domain::kSourceImportedLive;
    n.Description = live.remote_subnet;
    n.MonitorEnabled = true;
    n.NATEnabled = true;
    n.UIManaged = false;
    n.UpdatedAt = now_;
    if (!stored || n.CreatedAt.IsZero()) n.CreatedAt = now_;
    n.Version = nextVersion(stored);
    return n;
  }

  domain::NodeService importedService(const protocol::ManagedNode& live,
                                      const std::optional<domain::NodeService>& stored) const {
    domain::NodeService s;
    s.ID = domain::ServiceID(live.node_id);
    s.NodeID = live.node_id;
    s.SystemdUnitName = live.unit_name;
    s.DesiredState = base::TrimSpace(live.systemd_state) == domain::kSystemdActive
                         ? domain::kDesiredRunning
                         : domain::kDesiredStopped;
    s.StartupPolicy = blank(live.startup_policy) ? std::string(domain::kStartupEnabled)
                                                 : trim(live.startup_policy);
    s.UnitTemplateVersion = domain::kTemplateImportLive;
    s.GenerationSource = domain::kGenLiveImport;
    s.LastAppliedAt = now_;
    s.CreatedAt = stored ? stored->CreatedAt : now_;
    s.UpdatedAt = now_;
    s.Version = nextVersion(stored);
    return s;
  }

  domain::NodeRoute importedRoute(const protocol::ManagedNode& live,
                                  const std::optional<domain::NodeRoute>& stored) const {
    domain::NodeRoute r;
    r.ID = domain::RouteID(live.node_id);
    r.NodeID = live.node_id;
    r.RemoteSubnet = live.remote_subnet;
    r.RemoteGateway = live.remote_gateway;
    r.RouteApplyMode = domain::kRouteServiceExecStartPost;
    r.RoutePresentExpected = true;
    r.ConflictsWithExisting = false;
    r.CreatedAt = stored ? stored->CreatedAt : now_;
    r.UpdatedAt = now_;
    r.Version = nextVersion(stored);
    return r;
  }

  domain::NodeRuntimeState importedRuntime(
      const protocol::ManagedNode& live,
      const std::optional<domain::NodeRuntimeState>& stored) const {
    domain::NodeRuntimeState r = stored.value_or(domain::NodeRuntimeState{});
    r.ID = domain::RuntimeID(live.node_id);
    r.NodeID = live.node_id;
    r.SystemdState = live.systemd_state;
    r.EffectiveStatus = importedEffectiveStatus(live);
    r.RoutePresentActual = live.route_present_actual;
    r.LastSeenAt = now_;
    if (r.EffectiveStatus == domain::kStatusHealthy) r.LastSuccessAt = now_;
    r.UpdatedAt = now_;
    r.Version = nextVersion(stored);
    return r;
  }

  domain::MonitorPolicy importedPolicy(const protocol::ManagedNode& live,
                                       const std::optional<domain::MonitorPolicy>& stored) const {
    domain::MonitorPolicy p;
    if (stored) {
      p = *stored;
    } else {
      p.Enabled = true;
      p.BaseIntervalSec = 300;
      p.FailureBackoff1Sec = 60;
      p.FailureBackoff2Sec = 300;
      p.FailureBackoff3Sec = 900;
      p.MaxRestartAttempts = 3;
      p.DNSCheckEnabled = p.TCPCheckEnabled = p.RouteCheckEnabled = true;
      p.CreatedAt = now_;
    }
    p.ID = domain::MonitorID(live.node_id);
    p.NodeID = live.node_id;
    p.UpdatedAt = now_;
    p.Version = nextVersion(stored);
    return p;
  }

  // "nat_" and a number: the import's time in nanoseconds, counted up past any id taken, so
  // that the rules one import makes get distinct ids.
  base::Result<std::string> newRuleID() {
    for (;;) {
      std::string id = "nat_" + std::to_string(next_rule_number_++);
      ASSIGN_OR_RETURN(auto taken, stored(tx_.NATRules().Get(ctx_, id)));
      if (!taken) return id;
    }
  }

  const base::ContextPtr& ctx_;
  Tx& tx_;
  const base::Time now_;
  std::int64_t next_rule_number_;
};

}  // namespace

const base::json::Fields<ImportResult>& ImportResult::JsonFields() {
  using base::json::F;
  static const base::json::Fields<ImportResult> f = {
      F("imported_nodes", &ImportResult::imported_nodes),
      F("updated_nodes", &ImportResult::updated_nodes),
      F("imported_nat_rules", &ImportResult::imported_nat_rules),
      F("updated_nat_rules", &ImportResult::updated_nat_rules),
      F("skipped_nat_rules", &ImportResult::skipped_nat_rules),
  };
  return f;
}

ImportService::ImportService(std::shared_ptr<repository::Store> store,
                             std::shared_ptr<usecase::port::NodeHost> nodes,
                             std::shared_ptr<usecase::port::NATHost> nat,
                             std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)),
      nodes_(std::move(nodes)),
      nat_(std::move(nat)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

base::Result<ImportResult> ImportService::ImportLive(const base::ContextPtr& ctx) const {
  if (!nodes_ || !nat_) return base::Fail("agent is not configured");
  ASSIGN_OR_RETURN(auto liveNodes, nodes_->ListNodes(ctx, std::string(kNodesRequestID)));
  ASSIGN_OR_RETURN(auto liveRules, nat_->ListNATRules(ctx, std::string(kNATRequestID)));
  const base::Time now = clock_->Now();

  ImportResult result;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    result = ImportResult{};
    Importer importer(ctx, tx, now);
    for (const protocol::ManagedNode& live : liveNodes) {
      ASSIGN_OR_RETURN(bool created, importer.upsertManagedNode(live));
      ++(created ? result.imported_nodes : result.updated_nodes);
    }
    ASSIGN_OR_RETURN(auto stored, tx.NATRules().List(ctx));
    for (const protocol::NATRule& live : liveRules) {
      auto nodeID = inferNodeIDByDestination(live.destination_ip, liveNodes);
      if (!nodeID) {
        ++result.skipped_nat_rules;
        continue;
      }
      ASSIGN_OR_RETURN(bool created, importer.upsertLiveNATRule(*nodeID, stored, live));
      ++(created ? result.imported_nat_rules : result.updated_nat_rules);
      // A rule imported a moment ago is matched by a later live rule with its binding.
      ASSIGN_OR_RETURN(stored, tx.NATRules().List(ctx));
    }
    return importer.saveAudit();
  }));
  return result;
}

}  // namespace usecase::system
