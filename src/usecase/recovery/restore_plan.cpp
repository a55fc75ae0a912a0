#include "usecase/recovery/restore_plan.h"

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/network/policy.h"
#include "usecase/node/job_records.h"
#include "usecase/recovery/record_checks.h"

namespace usecase::recovery {
namespace {

using base::json::F;
using port::SnapshotNode;

// What a record says apart from its bookkeeping: the counters and times every write moves, and
// the marks the dispatcher leaves after an apply. Two records that differ only there are equal.
const std::set<std::string_view> kBookkeeping = {
    "version", "created_at", "updated_at", "deleted_at", "last_applied_at", "verification_status"};

// Key -> encoded value of the record's members, bookkeeping left out.
template <class T>
std::map<std::string, std::string> contentOf(const T& record) {
  std::map<std::string, std::string> out;
  auto value = base::json::Parse(base::json::Encode(record));
  if (!value) return out;  // our own encoding always parses
  for (const auto& [key, member] : value->Members()) {
    if (kBookkeeping.contains(key)) continue;
    base::json::Writer w;
    w.Value(member);
    out.emplace(key, w.Take());
  }
  return out;
}

// The fields in which two optional records differ, each under `prefix`; the prefix alone (its
// dot dropped) when only one of them is there.
template <class T>
void changedFields(std::string_view prefix, const T* stored, const T* doc,
                   std::vector<std::string>& out) {
  if (stored == nullptr && doc == nullptr) return;
  if (stored == nullptr || doc == nullptr) {
    out.emplace_back(prefix.substr(0, prefix.size() - 1));
    return;
  }
  const auto a = contentOf(*stored);
  const auto b = contentOf(*doc);
  std::set<std::string> keys;
  for (const auto& kv : a) keys.insert(kv.first);
  for (const auto& kv : b) keys.insert(kv.first);
  for (const std::string& key : keys) {
    auto x = a.find(key);
    auto y = b.find(key);
    const bool same = x != a.end() && y != b.end() && x->second == y->second;
    if (!same) out.push_back(std::string(prefix) + key);
  }
}

template <class T>
const T* ptr(const std::optional<T>& o) {
  return o ? &*o : nullptr;
}

std::vector<std::string> nodeChanges(const domain::NodeAggregate& stored, const SnapshotNode& doc) {
  std::vector<std::string> fields;
  changedFields("", &stored.node, &doc.node, fields);
  changedFields("service.", ptr(stored.service), ptr(doc.service), fields);
  changedFields("route.", ptr(stored.route), ptr(doc.route), fields);
  changedFields("monitor_policy.", ptr(stored.monitor), ptr(doc.monitor_policy), fields);
  return fields;
}

std::string bindingOf(const domain::NATRule& r) {
  return base::AsciiLower(base::TrimSpace(r.ExternalIP)) + '\0' + std::to_string(r.ExternalPort) +
         '\0' + base::AsciiLower(base::TrimSpace(r.Protocol));
}

bool holdsBinding(const domain::NATRule& r) {
  return r.Enabled && r.LifecycleStatus != domain::kRuleArchived;
}

std::string subnetOf(const std::optional<domain::NodeRoute>& route) {
  return route ? route->RemoteSubnet : "";
}
std::string unitOf(const std::optional<domain::NodeService>& service) {
  return service ? service->SystemdUnitName : "";
}

bool archived(const domain::Node& n) { return n.LifecycleStatus == domain::kNodeArchived; }

// The runtime state a restored node waits in.
void markRestored(domain::NodeAggregate& a, const base::Time& now) {
  domain::NodeRuntimeState& rt = a.EnsureRuntime();
  if (rt.SystemdState.empty()) rt.SystemdState = std::string(domain::kSystemdUnknown);
  if (archived(a.node)) {
    rt.EffectiveStatus = domain::kStatusArchived;
    rt.LastErrorCode = domain::kErrArchived;
    rt.LastErrorMessage = "node archived by a restore";
  } else {
    rt.EffectiveStatus = domain::kStatusPendingApply;
    rt.LastErrorCode = domain::kErrAwaitingApply;
    rt.LastErrorMessage = "desired state restored, waiting for agent execution";
  }
  rt.UpdatedAt = now;
  rt.Version++;
}

// The document's record in place of a stored one: its content, the stored record's creation, the
// next version, changed now.
template <class T>
T successor(const T& stored, T doc, const base::Time& now) {
  doc.CreatedAt = stored.CreatedAt;
  doc.UpdatedAt = now;
  doc.Version = stored.Version + 1;
  return doc;
}

// A companion as the document leaves it: its own record when the node had none, the stored one
// when the content is the same, else the successor.
template <class T>
std::optional<T> companion(const std::optional<T>& stored, const std::optional<T>& doc,
                           const base::Time& now) {
  if (!doc) return std::nullopt;
  if (!stored) return doc;
  std::vector<std::string> fields;
  changedFields("x.", &*stored, &*doc, fields);
  if (fields.empty()) return stored;
  return successor(*stored, *doc, now);
}

std::string accessTarget(const domain::NetworkAccessPolicy& p) {
  if (!p.Enabled || base::TrimSpace(p.InterfaceName).empty()) return "disabled";
  const std::string iface = base::TrimSpaceCopy(p.InterfaceName);
  return network::isWiFiAPMode(p) ? "wifi_ap:" + iface : iface;
}

// One restore worked out inside one transaction.
class Planner {
 public:
  Planner(const base::ContextPtr& ctx, repository::Tx& tx, const ConfigDocument& doc,
          RestoreMode mode, const base::Time& now)
      : ctx_(ctx), tx_(tx), doc_(doc), mode_(mode), now_(now) {}

  base::Result<PlannedRestore> Run() {
    out_.problems = CheckRecords(doc_);
    RETURN_IF_ERROR(load());
    planNodes();
    checkNodeKeys();
    planRules();
    planPolicy();
    queueJobs();
    return std::move(out_);
  }

 private:
  bool replacing() const { return mode_ == RestoreMode::kReplace; }

  base::Status load() {
    ASSIGN_OR_RETURN(auto nodes, tx_.NodeAggregates().List(ctx_));
    for (domain::NodeAggregate& a : nodes) stored_nodes_.emplace(a.ID(), std::move(a));
    ASSIGN_OR_RETURN(auto rules, tx_.NATRules().List(ctx_));
    for (domain::NATRule& r : rules) stored_rules_.emplace(r.ID, std::move(r));
    auto policy = tx_.NetworkAccessPolicies().Get(ctx_);
    if (policy) {
      stored_policy_ = std::move(*policy);
    } else if (!base::Is(policy.error(), repository::ErrNotFound)) {
      return base::Fail(policy.error());
    }
    for (const SnapshotNode& n : doc_.nodes) doc_nodes_.insert(n.node.ID);
    for (const domain::NATRule& r : doc_.nat_rules) doc_rules_.insert(r.ID);
    return base::Ok();
  }

  void planNodes() {
    NodesPlan& plan = out_.plan.nodes;
    // Removals first: they free nothing until their jobs have run, but they go out first.
    if (replacing()) {
      for (const auto& [id, stored] : stored_nodes_) {
        if (doc_nodes_.contains(id)) continue;
        plan.remove.push_back(id);
        domain::NodeAggregate after = stored;
        after.ScheduleDelete(now_);
        out_.writes.nodes.push_back({.before = stored, .stripped = std::nullopt, .after = after});
        node_jobs_.push_back({std::string(domain::kJobNodeDelete), id, ""});
      }
    }
    for (const SnapshotNode& doc : doc_.nodes) {
      const std::string& id = doc.node.ID;
      auto found = stored_nodes_.find(id);
      if (found == stored_nodes_.end()) {
        plan.add.push_back(id);
        domain::NodeAggregate after{.node = doc.node,
                                    .service = doc.service,
                                    .route = doc.route,
                                    .runtime = std::nullopt,
                                    .monitor = doc.monitor_policy};
        markRestored(after, now_);
        out_.writes.nodes.push_back(
            {.before = std::nullopt, .stripped = std::nullopt, .after = after});
        if (!archived(doc.node))
          node_jobs_.push_back({std::string(domain::kJobNodeCreate), id, ""});
        continue;
      }
      const domain::NodeAggregate& stored = found->second;
      std::vector<std::string> fields = nodeChanges(stored, doc);
      if (fields.empty()) {
        ++plan.unchanged;
        continue;
      }
      plan.change.push_back({id, fields});
      domain::NodeAggregate after = stored;
      after.node = successor(stored.node, doc.node, now_);
      after.node.DeletedAt =
          archived(doc.node) ? doc.node.DeletedAt.value_or(now_) : std::optional<base::Time>();
      after.service = companion(stored.service, doc.service, now_);
      after.route = companion(stored.route, doc.route, now_);
      after.monitor = companion(stored.monitor, doc.monitor_policy, now_);
      markRestored(after, now_);
      std::optional<domain::NodeAggregate> stripped;
      if (unitOf(stored.service) != unitOf(after.service) ||
          subnetOf(stored.route) != subnetOf(after.route)) {
        stripped = stored;
        stripped->service.reset();
        stripped->route.reset();
      }
      out_.writes.nodes.push_back({.before = stored, .stripped = stripped, .after = after});
      if (archived(doc.node) && archived(stored.node)) continue;
      if (archived(doc.node)) {
        node_jobs_.push_back({std::string(domain::kJobNodeArchive), id, ""});
      } else {
        node_jobs_.push_back({std::string(domain::kJobNodeUpdate), id, unitOf(stored.service)});
      }
    }
  }

  // A unit name or subnet of the document that a stored node outside it holds: that node keeps
  // it, even when this restore deletes the node, until the deletion's job has run.
  void checkNodeKeys() {
    std::map<std::string, std::string> units, subnets;  // key -> holder outside the document
    for (const auto& [id, stored] : stored_nodes_) {
      if (doc_nodes_.contains(id)) continue;
      if (stored.service) units.emplace(stored.service->SystemdUnitName, id);
      if (stored.route) subnets.emplace(stored.route->RemoteSubnet, id);
    }
    const std::string why = replacing()
                                ? ", which this restore deletes: it is freed once that deletion's "
                                  "job has run, restore again then"
                                : ", which the document does not hold (a \"replace\" restore "
                                  "deletes it)";
    for (size_t i = 0; i < doc_.nodes.size(); ++i) {
      const SnapshotNode& n = doc_.nodes[i];
      auto held = [&](const std::map<std::string, std::string>& by, const std::string& key,
                      std::string_view what) {
        auto it = by.find(key);
        if (it == by.end()) return;
        out_.problems.push_back(NodePlace(i, n) + ": " + std::string(what) + " " +
                                base::Quote(key) + " is held by stored node " + it->second + why);
      };
      if (n.service) held(units, n.service->SystemdUnitName, "service.systemd_unit_name");
      if (n.route) held(subnets, n.route->RemoteSubnet, "route.remote_subnet");
    }
  }

  // The subnet of each node the restore leaves (a deleted one does not count).
  std::map<std::string, std::string> nodeSubnets() const {
    std::map<std::string, std::string> out;
    for (const SnapshotNode& n : doc_.nodes) out.emplace(n.node.ID, subnetOf(n.route));
    if (!replacing()) {
      for (const auto& [id, stored] : stored_nodes_) out.emplace(id, subnetOf(stored.route));
    }
    return out;
  }

  void checkRule(size_t index, const domain::NATRule& r,
                 const std::map<std::string, std::string>& subnets) {
    if (r.LifecycleStatus == domain::kRuleArchived || r.NodeID.empty()) return;
    const std::string place = RulePlace(index, r);
    auto node = subnets.find(r.NodeID);
    if (node == subnets.end()) {
      out_.problems.push_back(place + ": node " + r.NodeID + " is not among the nodes the " +
                              "restore leaves");
      return;
    }
    auto prefix = base::IPPrefix::Parse(base::TrimSpace(node->second));
    auto address = base::IPAddr::Parse(r.DestinationIP);
    if (!prefix) {
      out_.problems.push_back(place + ": node " + r.NodeID + " has no remote subnet to hold " +
                              "destination_ip");
    } else if (address && !prefix->Contains(*address)) {
      out_.problems.push_back(place + ": destination_ip is outside node subnet " + node->second);
    }
  }

  void planRules() {
    const auto subnets = nodeSubnets();
    std::map<std::string, std::string> bindings;  // binding -> holder
    auto hold = [&](const domain::NATRule& r, const std::string& place) {
      if (!holdsBinding(r)) return;
      auto [it, fresh] = bindings.emplace(bindingOf(r), place);
      if (!fresh) {
        out_.problems.push_back(place + ": external binding " + r.ExternalIP + ":" +
                                std::to_string(r.ExternalPort) + "/" + r.Protocol +
                                " is also that of " + it->second);
      }
    };
    NATRulesPlan& plan = out_.plan.nat_rules;
    for (const auto& [id, stored] : stored_rules_) {
      if (doc_rules_.contains(id)) continue;
      if (!replacing()) {
        hold(stored, "stored forward " + id);
        continue;
      }
      if (stored.LifecycleStatus == domain::kRuleArchived) continue;
      plan.archive.push_back(id);
      domain::NATRule after = stored;
      after.LifecycleStatus = domain::kRuleArchived;
      after.VerificationStatus = domain::kVerifyPendingApply;
      after.Enabled = false;
      after.DeletedAt = now_;
      after.UpdatedAt = now_;
      after.Version++;
      release(stored);
      out_.writes.rules.push_back(std::move(after));
    }
    for (size_t i = 0; i < doc_.nat_rules.size(); ++i) {
      const domain::NATRule& doc = doc_.nat_rules[i];
      checkRule(i, doc, subnets);
      hold(doc, RulePlace(i, doc));
      auto found = stored_rules_.find(doc.ID);
      if (found == stored_rules_.end()) {
        plan.add.push_back(doc.ID);
        out_.writes.rules.push_back(doc);
        if (holdsBinding(doc)) out_.catching_anew.push_back(i);
        continue;
      }
      std::vector<std::string> fields;
      changedFields("", &found->second, &doc, fields);
      if (fields.empty()) {
        ++plan.unchanged;
        continue;
      }
      plan.change.push_back({doc.ID, fields});
      if (holdsBinding(doc) &&
          (!holdsBinding(found->second) || bindingOf(doc) != bindingOf(found->second))) {
        out_.catching_anew.push_back(i);
      }
      domain::NATRule after = successor(found->second, doc, now_);
      after.VerificationStatus = domain::kVerifyPendingApply;
      after.DeletedAt = doc.LifecycleStatus == domain::kRuleArchived ? doc.DeletedAt.value_or(now_)
                                                                     : std::optional<base::Time>();
      release(found->second);
      out_.writes.rules.push_back(std::move(after));
    }
  }

  // A stored forward that is rewritten gives its binding up first.
  void release(const domain::NATRule& stored) {
    if (!holdsBinding(stored)) return;
    domain::NATRule released = stored;
    released.Enabled = false;
    out_.writes.rules_released.push_back(std::move(released));
  }

  void planPolicy() {
    std::optional<domain::NetworkAccessPolicy> wanted;
    if (!doc_.network_access_policy.ID.empty()) {
      wanted = doc_.network_access_policy;
    } else if (replacing() && stored_policy_) {
      wanted = network::defaultPolicy(now_);
    }
    if (!wanted) return;
    PolicyPlan& plan = out_.plan.network_access_policy;
    if (!stored_policy_) {
      plan.change = true;
      plan.fields.push_back("network_access_policy");
      out_.writes.policy = wanted;
      return;
    }
    changedFields("", &*stored_policy_, &*wanted, plan.fields);
    if (plan.fields.empty()) return;
    plan.change = true;
    domain::NetworkAccessPolicy after = successor(*stored_policy_, *wanted, now_);
    after.LastAppliedAt = stored_policy_->LastAppliedAt;
    out_.writes.policy = std::move(after);
  }

  struct NodeJob {
    std::string type, node_id, previous_unit;
  };

  void queueJobs() {
    std::int64_t k = 0;
    auto next = [&] { return now_.Add(std::chrono::nanoseconds(k++)); };
    auto add = [&](domain::Job job) {
      out_.plan.jobs.push_back({job.JobType, job.TargetID});
      out_.writes.jobs.push_back(std::move(job));
    };
    for (const NodeJob& j : node_jobs_) {
      domain::Job job = node::newJob(j.type, j.node_id, next());
      if (j.type == domain::kJobNodeUpdate) {
        job.PreviousTargetID = j.node_id;
        job.PreviousUnitName = j.previous_unit;
      }
      add(std::move(job));
    }
    auto action = [&](std::string_view type, std::string_view target_type, std::string target) {
      const base::Time at = next();
      domain::Job job;
      job.ID = domain::JobID(at);
      job.JobType = std::string(type);
      job.TargetType = std::string(target_type);
      job.TargetID = std::move(target);
      job.Status = std::string(domain::kJobPending);
      job.CreatedAt = job.UpdatedAt = at;
      job.Version = 1;
      add(std::move(job));
    };
    if (!out_.writes.rules.empty())
      action(domain::kJobNATApply, domain::kTargetNATRuleset, "global");
    if (out_.writes.policy) {
      action(domain::kJobNetworkAccessApply, domain::kTargetNetworkAccess,
             accessTarget(*out_.writes.policy));
    }
  }

  const base::ContextPtr& ctx_;
  repository::Tx& tx_;
  const ConfigDocument& doc_;
  const RestoreMode mode_;
  const base::Time now_;

  std::map<std::string, domain::NodeAggregate> stored_nodes_;
  std::map<std::string, domain::NATRule> stored_rules_;
  std::optional<domain::NetworkAccessPolicy> stored_policy_;
  std::set<std::string> doc_nodes_, doc_rules_;
  std::vector<NodeJob> node_jobs_;
  PlannedRestore out_;
};

}  // namespace

base::Result<RestoreMode> ParseRestoreMode(std::string_view mode) {
  if (mode.empty() || mode == "merge") return RestoreMode::kMerge;
  if (mode == "replace") return RestoreMode::kReplace;
  return base::Fail("mode must be merge or replace");
}

std::string_view ModeName(RestoreMode mode) {
  return mode == RestoreMode::kReplace ? "replace" : "merge";
}

bool RestorePlan::Empty() const {
  return nodes.add.empty() && nodes.change.empty() && nodes.remove.empty() &&
         nat_rules.add.empty() && nat_rules.change.empty() && nat_rules.archive.empty() &&
         !network_access_policy.change;
}

const base::json::Fields<RecordChange>& RecordChange::JsonFields() {
  static const base::json::Fields<RecordChange> f = {F("id", &RecordChange::id),
                                                     F("fields", &RecordChange::fields)};
  return f;
}

const base::json::Fields<PlannedJob>& PlannedJob::JsonFields() {
  static const base::json::Fields<PlannedJob> f = {F("job_type", &PlannedJob::job_type),
                                                   F("target_id", &PlannedJob::target_id)};
  return f;
}

const base::json::Fields<NodesPlan>& NodesPlan::JsonFields() {
  static const base::json::Fields<NodesPlan> f = {
      F("add", &NodesPlan::add),
      F("change", &NodesPlan::change),
      F("remove", &NodesPlan::remove),
      F("unchanged", &NodesPlan::unchanged),
  };
  return f;
}

const base::json::Fields<NATRulesPlan>& NATRulesPlan::JsonFields() {
  static const base::json::Fields<NATRulesPlan> f = {
      F("add", &NATRulesPlan::add),
      F("change", &NATRulesPlan::change),
      F("archive", &NATRulesPlan::archive),
      F("unchanged", &NATRulesPlan::unchanged),
  };
  return f;
}

const base::json::Fields<PolicyPlan>& PolicyPlan::JsonFields() {
  static const base::json::Fields<PolicyPlan> f = {F("change", &PolicyPlan::change),
                                                   F("fields", &PolicyPlan::fields)};
  return f;
}

const base::json::Fields<RestorePlan>& RestorePlan::JsonFields() {
  static const base::json::Fields<RestorePlan> f = {
      F("nodes", &RestorePlan::nodes),
      F("nat_rules", &RestorePlan::nat_rules),
      F("network_access_policy", &RestorePlan::network_access_policy),
      F("jobs", &RestorePlan::jobs),
  };
  return f;
}

base::Result<PlannedRestore> PlanRestore(const base::ContextPtr& ctx, repository::Tx& tx,
                                         const ConfigDocument& doc, RestoreMode mode,
                                         const base::Time& now) {
  return Planner(ctx, tx, doc, mode, now).Run();
}

base::Status CarryOut(const base::ContextPtr& ctx, repository::Tx& tx,
                      const RestoreWrites& writes) {
  // Nodes whose unit name or subnet moves give them up first; then every node takes its place.
  for (const RestoreWrites::NodeWrite& w : writes.nodes) {
    if (w.stripped) RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, ptr(w.before), *w.stripped));
  }
  for (const RestoreWrites::NodeWrite& w : writes.nodes) {
    const domain::NodeAggregate* before = w.stripped ? &*w.stripped : ptr(w.before);
    RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, before, w.after));
  }
  for (const domain::NATRule& r : writes.rules_released)
    RETURN_IF_ERROR(tx.NATRules().Save(ctx, r));
  for (const domain::NATRule& r : writes.rules) RETURN_IF_ERROR(tx.NATRules().Save(ctx, r));
  if (writes.policy) RETURN_IF_ERROR(tx.NetworkAccessPolicies().Save(ctx, *writes.policy));
  for (const domain::Job& job : writes.jobs) RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
  return base::Ok();
}

}  // namespace usecase::recovery
