#include "usecase/system/import_service.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/actor.h"
#include "domain/node_aggregate.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/port/backend.h"

namespace usecase::system {
namespace {

using repository::Tx;

constexpr std::string_view kNodesRequestID = "system-import-live-nodes";
constexpr std::string_view kNATRequestID = "system-import-live-nat";
constexpr std::string_view kImportedComment = "imported from live iptables";
constexpr std::string_view kImportedPurpose = "imported_live";
constexpr std::string_view kAuditObjectID = "server_state";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The stored record, std::nullopt when there is none, or the store's error.
template <class T>
base::Result<std::optional<T>> optionalRecord(base::Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (base::Is(r.error(), repository::ErrNotFound)) return std::optional<T>();
  return base::Fail(r.error());
}

std::string importedNATRuleName(std::string_view node_id, std::string_view protocol,
                                std::int64_t port) {
  return std::string(node_id) + "-" + base::AsciiLower(protocol) + "-" + std::to_string(port);
}

// The first live node, in the agent's order, whose subnet holds the destination.
std::optional<std::string> inferNodeIDByDestination(std::string_view destination,
                                                    const std::vector<domain::LiveNode>& live) {
  auto addr = base::IPAddr::Parse(base::TrimSpace(destination));
  if (!addr) return std::nullopt;
  for (const domain::LiveNode& node : live) {
    auto subnet = base::IPPrefix::Parse(base::TrimSpace(node.RemoteSubnet));
    if (subnet && subnet->Contains(*addr)) return node.NodeID;
  }
  return std::nullopt;
}

bool sameBinding(const domain::NATRule& stored, const domain::LiveNATRule& live) {
  return base::EqualFoldAscii(stored.ExternalIP, live.ExternalIP) &&
         stored.ExternalPort == live.ExternalPort &&
         base::EqualFoldAscii(stored.Protocol, live.Protocol);
}

bool holdsBinding(const domain::NATRule& rule) {
  return rule.Enabled && rule.LifecycleStatus != domain::kRuleArchived;
}

// The stored rule a live rule refreshes: the one that holds the same binding, else the first
// with it (an archived or disabled one, which comes back). Taking the first alone would pick an
// archived rule over the one that holds the binding now, and reviving it would clash.
const domain::NATRule* matchStoredRule(const std::vector<domain::NATRule>& stored,
                                       const domain::LiveNATRule& live) {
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

  // Saves the node with its companions as the host reports it (the route only when the live
  // node has a subnet); true when the node was not stored before.
  base::Result<bool> upsertManagedNode(const domain::LiveNode& live) {
    ASSIGN_OR_RETURN(auto stored, optionalRecord(tx_.NodeAggregates().Load(ctx_, live.NodeID)));
    const domain::NodeAggregate* before = stored ? &*stored : nullptr;
    RETURN_IF_ERROR(tx_.NodeAggregates().Save(
        ctx_, before, domain::NodeAggregate::FromImport(live, before, now_)));
    return before == nullptr;
  }

  // Refreshes the stored rule with the live rule's binding, or stores a new one; true when new.
  base::Result<bool> upsertLiveNATRule(const std::string& node_id,
                                       const std::vector<domain::NATRule>& stored,
                                       const domain::LiveNATRule& live) {
    const std::string name = importedNATRuleName(node_id, live.Protocol, live.ExternalPort);
    if (const domain::NATRule* match = matchStoredRule(stored, live)) {
      domain::NATRule rule = *match;
      rule.NodeID = node_id;
      rule.DestinationIP = live.DestinationIP;
      rule.DestinationPort = live.DestinationPort;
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
    rule.ExternalIP = live.ExternalIP;
    rule.ExternalPort = live.ExternalPort;
    rule.Protocol = base::AsciiLower(live.Protocol);
    rule.DestinationIP = live.DestinationIP;
    rule.DestinationPort = live.DestinationPort;
    rule.SortOrder = live.ExternalPort;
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
    // The import is the writer; who asked for it is said beside it.
    entry.Actor = domain::kActorImport;
    entry.Reason = "requested by " + domain::ActorOf(ctx_);
    return tx_.AuditLogs().Save(ctx_, entry);
  }

 private:
  // "nat_" and a number: the import's time in nanoseconds, counted up past any id taken, so
  // that the rules one import makes get distinct ids.
  base::Result<std::string> newRuleID() {
    for (;;) {
      std::string id = "nat_" + std::to_string(next_rule_number_++);
      ASSIGN_OR_RETURN(auto taken, optionalRecord(tx_.NATRules().Get(ctx_, id)));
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
                             std::shared_ptr<const base::Clock> clock,
                             std::shared_ptr<usecase::port::ChangeNotices> notices)
    : store_(std::move(store)),
      nodes_(std::move(nodes)),
      nat_(std::move(nat)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      notices_(std::move(notices)) {}

base::Result<ImportResult> ImportService::ImportLive(const base::ContextPtr& ctx) const {
  if (!nodes_ || !nat_) return base::Fail("agent is not configured");
  ASSIGN_OR_RETURN(auto live_nodes, nodes_->ListNodes(ctx, std::string(kNodesRequestID)));
  ASSIGN_OR_RETURN(auto live_rules, nat_->ListNATRules(ctx, std::string(kNATRequestID)));
  const base::Time now = clock_->Now();

  ImportResult result;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    result = ImportResult{};
    Importer importer(ctx, tx, now);
    for (const domain::LiveNode& live : live_nodes) {
      ASSIGN_OR_RETURN(bool created, importer.upsertManagedNode(live));
      ++(created ? result.imported_nodes : result.updated_nodes);
    }
    ASSIGN_OR_RETURN(auto stored, tx.NATRules().List(ctx));
    for (const domain::LiveNATRule& live : live_rules) {
      auto node_id = inferNodeIDByDestination(live.DestinationIP, live_nodes);
      if (!node_id) {
        ++result.skipped_nat_rules;
        continue;
      }
      ASSIGN_OR_RETURN(bool created, importer.upsertLiveNATRule(*node_id, stored, live));
      ++(created ? result.imported_nat_rules : result.updated_nat_rules);
      // A rule imported a moment ago is matched by a later live rule with its binding.
      ASSIGN_OR_RETURN(stored, tx.NATRules().List(ctx));
    }
    return importer.saveAudit();
  }));
  usecase::port::NotifyChange(notices_.get(), usecase::port::snapshot_reason::kImportLive, false);
  return result;
}

}  // namespace usecase::system
