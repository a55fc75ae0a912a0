// What restoring a document over the store would do, worked out inside one transaction, and the
// writes that carry it out in the same or a later one. Records are matched by id. A record whose
// content (everything but its version, times, apply marks and verification status) equals the
// stored one is left alone; one that differs is written with the document's content at the next
// version. Mode "merge" never removes; "replace" also schedules the deletion of stored nodes the
// document lacks (a "node.delete" job, as a delete does) and archives its active port forwards,
// and puts the default policy in place of a stored one when the document holds none.
//
// The jobs: "node.create" for an added node, "node.update" for a changed one ("node.archive"
// when the document archives it, none when it stays archived), "node.delete" for a removed one,
// one "nat.apply" when any port forward is written, and one "network.access.apply" when the
// policy is. Nodes added archived get none.
//
// The problems that refuse the restore: those of CheckRecords, a unit name or remote subnet that
// a stored node outside the document holds, an active port forward whose node is not among the
// nodes the restore leaves or whose destination is outside that node's subnet, and two active,
// enabled port forwards with one external binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "domain/node_aggregate.h"
#include "storage/repository/store.h"
#include "usecase/recovery/document.h"

namespace usecase::recovery {

enum class RestoreMode { kMerge, kReplace };
// "" and "merge" merge, "replace" replaces; anything else: "mode must be merge or replace".
base::Result<RestoreMode> ParseRestoreMode(std::string_view mode);
std::string_view ModeName(RestoreMode mode);

// A record that changes, with the fields that do ("host", "route.remote_subnet").
struct RecordChange {
  std::string id;
  std::vector<std::string> fields;
  static const base::json::Fields<RecordChange>& JsonFields();
};

struct PlannedJob {
  std::string job_type;
  std::string target_id;
  static const base::json::Fields<PlannedJob>& JsonFields();
};

struct NodesPlan {
  std::vector<std::string> add;
  std::vector<RecordChange> change;
  std::vector<std::string> remove;
  std::int64_t unchanged = 0;
  static const base::json::Fields<NodesPlan>& JsonFields();
};

struct NATRulesPlan {
  std::vector<std::string> add;
  std::vector<RecordChange> change;
  std::vector<std::string> archive;
  std::int64_t unchanged = 0;
  static const base::json::Fields<NATRulesPlan>& JsonFields();
};

struct PolicyPlan {
  bool change = false;
  std::vector<std::string> fields;
  static const base::json::Fields<PolicyPlan>& JsonFields();
};

struct RestorePlan {
  NodesPlan nodes;
  NATRulesPlan nat_rules;
  PolicyPlan network_access_policy;
  std::vector<PlannedJob> jobs;

  bool Empty() const;
  static const base::json::Fields<RestorePlan>& JsonFields();
};

// The records a restore writes, in the order it writes them.
struct RestoreWrites {
  struct NodeWrite {
    std::optional<domain::NodeAggregate> before;  // none: an added node
    // Written first when the node's unit name or subnet moves, so that another node of the
    // document can take the old one: the node without its service and route.
    std::optional<domain::NodeAggregate> stripped;
    domain::NodeAggregate after;
  };
  std::vector<NodeWrite> nodes;
  // Changed or archived forwards that hold their binding now, disabled, so that the bindings
  // move freely; then every forward as the restore leaves it.
  std::vector<domain::NATRule> rules_released;
  std::vector<domain::NATRule> rules;
  std::optional<domain::NetworkAccessPolicy> policy;
  std::vector<domain::Job> jobs;  // ids "job_<now + k ns>", in the plan's order
};

struct PlannedRestore {
  RestorePlan plan;
  std::vector<std::string> problems;  // any: the restore is refused
  RestoreWrites writes;
  // The document's forwards that would catch traffic anew: added ones, and changed ones whose
  // binding moves or that start to be rendered (for the forward guard, which asks the host).
  std::vector<size_t> catching_anew;  // indexes into the document's nat_rules
};

// Reads what the transaction holds and works the restore out; store errors are returned.
base::Result<PlannedRestore> PlanRestore(const base::ContextPtr& ctx, repository::Tx& tx,
                                         const ConfigDocument& doc, RestoreMode mode,
                                         const base::Time& now);

// Writes `writes` (a plan without problems) inside a write transaction.
base::Status CarryOut(const base::ContextPtr& ctx, repository::Tx& tx, const RestoreWrites& writes);

}  // namespace usecase::recovery
