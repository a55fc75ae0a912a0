/*
 * Carries out the node commands by changing stored state and queueing a job for later work.
 * Update, Archive and Delete load the node at the caller's version, change a copy, and hand both
 * states to saveWithJob; Create has no earlier state and passes null instead. The helpers that
 * take a Tx must run inside the command's transaction, so that their reads and writes stand or
 * fall with it. Listeners are notified after the transaction succeeds.
 */
#include "usecase/node/command_service.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/node_aggregate.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/errors.h"
#include "usecase/node/job_records.h"
#include "usecase/node/validation.h"
#include "usecase/port/backend.h"

namespace usecase::node {
namespace {

using repository::Tx;

// The mode each command accepts; an empty mode passes as well, while the other command's mode is
// refused.
constexpr std::string_view kArchiveMode = "archive";
constexpr std::string_view kDeleteMode = "delete";

bool isNotFound(const base::Error& err) { return base::Is(err, repository::ErrNotFound); }

std::string trim(std::string_view s) { return base::TrimSpaceCopy(s); }

// Fails with ErrAlreadyExists when a node is stored under `node_id`.
base::Status checkIDFree(const base::ContextPtr& ctx, Tx& tx, const std::string& node_id) {
  // Here a failed lookup is the good case, but only when the error is not-found. Other store
  // errors are passed on, so an unreadable record is not taken for a free id.
  auto taken = tx.Nodes().Get(ctx, node_id);
  if (taken) return base::Fail(ErrAlreadyExists);
  if (!isNotFound(taken.error())) return base::Fail(taken.error());
  return base::Ok();
}

// The node with its companions, when the caller's version is the stored one.
base::Result<domain::NodeAggregate> loadAtVersion(const base::ContextPtr& ctx, Tx& tx,
                                                  const std::string& node_id,
                                                  std::int64_t version) {
  ASSIGN_OR_RETURN(domain::NodeAggregate a, tx.NodeAggregates().Load(ctx, node_id));
  // If the caller read version 4 and another change has since stored version 5, the command stops
  // here instead of overwriting that change.
  if (a.node.Version != version) return base::Fail(ErrVersionMismatch);
  return a;
}

// Writes the changed node, then the command's job and audit entry.
base::Status saveWithJob(const base::ContextPtr& ctx, Tx& tx, const domain::NodeAggregate* before,
                         const domain::NodeAggregate& after, const domain::Job& job) {
  // A null before means a new node. The audit entry takes its type, target and time from the job,
  // so the two records agree.
  RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, before, after));
  RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
  return tx.AuditLogs().Save(ctx, newAuditLog(job.JobType, job.TargetID, job.CreatedAt));
}

// The update's code, normalised, in place of the one given; a rename must not land on another
// node.
base::Status resolveCode(const base::ContextPtr& ctx, Tx& tx, const std::string& old_id,
                         UpdateInput& in) {
  // An update without a code keeps the present one and needs no check.
  if (!in.Code) return base::Ok();
  in.Code = domain::normalizeRequestedCode(*in.Code);
  // Tested after normalising, so a code that normalises to nothing is refused too.
  if (in.Code->empty()) return base::Fail("code is required");
  RETURN_IF_ERROR(checkCode(*in.Code));
  const std::string new_id = domain::canonicalNodeIDFromCode(*in.Code);
  // The free-id check is skipped when the id stays the same, since the node's own record would
  // otherwise count as a conflict.
  if (new_id != old_id) RETURN_IF_ERROR(checkIDFree(ctx, tx, new_id));
  return base::Ok();
}

// The route's families as the update leaves them: a present value replaces the stored one.
base::Status checkUpdatedRoute(const domain::NodeAggregate& stored, const UpdateInput& in) {
  if (!in.Route) return base::Ok();
  // Starts from the stored pair, with empty texts for a node without a route. An update that sends
  // just a gateway is therefore checked against the stored subnet, not against nothing.
  std::string subnet = stored.route ? stored.route->RemoteSubnet : "";
  std::string gateway = stored.route ? stored.route->RemoteGateway : "";
  if (in.Route->RemoteSubnet) subnet = trim(*in.Route->RemoteSubnet);
  if (in.Route->RemoteGateway) gateway = trim(*in.Route->RemoteGateway);
  return checkRouteFamilies(subnet, gateway);
}

// A renamed node's port forwards follow it to the new id.
base::Status repointNATRules(const base::ContextPtr& ctx, Tx& tx, const std::string& old_id,
                             const std::string& new_id, const base::Time& now) {
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, tx.NATRules().List(ctx));
  for (domain::NATRule& rule : rules) {
    // Rules of other nodes are left untouched, including their version and time.
    if (rule.NodeID != old_id) continue;
    rule.NodeID = new_id;
    rule.UpdatedAt = now;
    // The re-pointing counts as a change of the rule itself: version 3 is saved as version 4.
    rule.Version++;
    RETURN_IF_ERROR(tx.NATRules().Save(ctx, rule));
  }
  return base::Ok();
}

}  // namespace

CommandService::CommandService(std::shared_ptr<repository::Store> store,
                               std::shared_ptr<const base::Clock> clock,
                               std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)), clock_(std::move(clock)), notices_(std::move(notices)) {}

base::Result<domain::Job> CommandService::Create(const base::ContextPtr& ctx,
                                                 const CreateInput& in) {
  // The normalised code is what gets checked and what the node is built from.
  const std::string code = domain::normalizeRequestedCode(in.Code);
  RETURN_IF_ERROR(checkCreateInput(in, code));
  const base::Time now = clock_->Now();
  const domain::NodeAggregate node = domain::NodeAggregate::Create(in, code, now);
  const domain::Job job = newJob(domain::kJobNodeCreate, node.ID(), now);
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    // The id is looked up in the transaction that saves the node, so the answer still holds when
    // the write is made.
    RETURN_IF_ERROR(checkIDFree(ctx, tx, node.ID()));
    return saveWithJob(ctx, tx, nullptr, node, job);
  }));
  port::NotifyChange(notices_.get(), port::snapshot_reason::kNodeCreate, true);
  return job;
}

// Checks the version, the input, the new code and the resulting route in that order, then applies
// the update to a copy. A change of id also moves the node's NAT rules, within the same
// transaction.
base::Result<domain::Job> CommandService::Update(const base::ContextPtr& ctx,
                                                 const std::string& node_id,
                                                 const UpdateInput& input) {
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(const domain::NodeAggregate before,
                     loadAtVersion(ctx, tx, node_id, input.Version));
    RETURN_IF_ERROR(checkUpdateInput(input));
    // A copy, because resolveCode replaces the code with its normalised form and the caller's
    // input is const.
    UpdateInput in = input;
    RETURN_IF_ERROR(resolveCode(ctx, tx, node_id, in));
    RETURN_IF_ERROR(checkUpdatedRoute(before, in));
    const base::Time now = clock_->Now();
    domain::NodeAggregate after = before;
    after.Update(in, now);
    // The job targets the id the node has after the update, so it must be built after the update
    // is applied.
    job = newJob(domain::kJobNodeUpdate, after.ID(), now);
    // Set on every update, renamed or not; without a rename it equals the job's target.
    job.PreviousTargetID = node_id;
    // Read from before, so it is the unit name as stored ahead of the update; empty when the node
    // has no service record.
    job.PreviousUnitName = before.service ? before.service->SystemdUnitName : "";
    if (after.ID() != node_id) RETURN_IF_ERROR(repointNATRules(ctx, tx, node_id, after.ID(), now));
    return saveWithJob(ctx, tx, &before, after, job);
  }));
  port::NotifyChange(notices_.get(), port::snapshot_reason::kNodeUpdate, true);
  return job;
}

base::Result<domain::Job> CommandService::Archive(const base::ContextPtr& ctx,
                                                  const std::string& node_id,
                                                  const ArchiveInput& in) {
  // Checked before the store is opened, so a wrong mode is reported even for an unknown node.
  if (!in.Mode.empty() && in.Mode != kArchiveMode) return base::Fail(ErrInvalidMode);
  return retire(ctx, node_id, in.Version, domain::kJobNodeArchive, &domain::NodeAggregate::Archive);
}

base::Result<domain::Job> CommandService::Delete(const base::ContextPtr& ctx,
                                                 const std::string& node_id,
                                                 const ArchiveInput& in) {
  if (!in.Mode.empty() && in.Mode != kDeleteMode) return base::Fail(ErrInvalidMode);
  // Like Archive, this changes the stored node through saveWithJob; no record is removed here.
  return retire(ctx, node_id, in.Version, domain::kJobNodeDelete,
                &domain::NodeAggregate::ScheduleDelete);
}

// The op pointer is the one step in which archiving and deleting differ inside the transaction;
// version check, copy, job and audit entry are shared.
base::Result<domain::Job> CommandService::retire(const base::ContextPtr& ctx,
                                                 const std::string& node_id, std::int64_t version,
                                                 std::string_view job_type,
                                                 void (domain::NodeAggregate::*op)(const base::Time&)) {
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(const domain::NodeAggregate before, loadAtVersion(ctx, tx, node_id, version));
    const base::Time now = clock_->Now();
    domain::NodeAggregate after = before;
    (after.*op)(now);
    job = newJob(job_type, node_id, now);
    return saveWithJob(ctx, tx, &before, after, job);
  }));
  // The job types of these changes are their snapshot reasons: "node.archive", "node.delete".
  port::NotifyChange(notices_.get(), job_type, true);
  return job;
}

}  // namespace usecase::node
