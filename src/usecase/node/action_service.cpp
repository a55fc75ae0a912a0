#include "usecase/node/action_service.h"

#include <chrono>
#include <set>
#include <utility>

#include "domain/node_aggregate.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/job_records.h"

namespace usecase::node {

ActionService::ActionService(std::shared_ptr<repository::Store> store,
                             std::shared_ptr<const base::Clock> clock,
                             std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)), clock_(std::move(clock)), notices_(std::move(notices)) {}

base::Result<domain::Job> ActionService::Start(const base::ContextPtr& ctx,
                                               const std::string& node_id) {
  return enqueueNodeAction(ctx, node_id, domain::kJobNodeStart);
}

base::Result<domain::Job> ActionService::Stop(const base::ContextPtr& ctx,
                                              const std::string& node_id) {
  return enqueueNodeAction(ctx, node_id, domain::kJobNodeStop);
}

base::Result<domain::Job> ActionService::Restart(const base::ContextPtr& ctx,
                                                 const std::string& node_id) {
  return enqueueNodeAction(ctx, node_id, domain::kJobNodeRestart);
}

base::Result<domain::Job> ActionService::enqueueNodeAction(const base::ContextPtr& ctx,
                                                           const std::string& node_id,
                                                           std::string_view job_type) {
  // Declared outside the lambda because the transaction fills it and the caller receives it
  // afterwards.
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(const domain::NodeAggregate before, tx.NodeAggregates().Load(ctx, node_id));
    // A node without a service record has no unit to act on.
    if (!before.service) return base::Fail(repository::ErrNotFound);
    // One clock reading stamps the node change, the job and the audit entry, so their times agree.
    const base::Time now = clock_->Now();
    // Save takes both the loaded and the changed state, so the action must work on a copy.
    domain::NodeAggregate after = before;
    after.ApplyAction(job_type, now);
    job = newJob(job_type, after.ID(), now);
    RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, &before, after));
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return tx.AuditLogs().Save(ctx, newAuditLog(job_type, after.ID(), now));
  }));
  // A failed transaction has already returned above, so no notice goes out for a job that was not
  // stored.
  port::NotifyChange(notices_.get(), "", true);
  return job;
}

base::Result<ActionService::BulkResult> ActionService::Bulk(
    const base::ContextPtr& ctx, std::string_view job_type,
    const std::vector<std::string>& node_ids) {
  BulkResult result;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    result = BulkResult{};
    std::set<std::string_view> seen;
    const base::Time now = clock_->Now();
    const std::string reason = "bulk action on " + std::to_string(node_ids.size()) + " nodes";
    for (const std::string& node_id : node_ids) {
      if (!seen.insert(node_id).second) continue;
      auto before = tx.NodeAggregates().Load(ctx, node_id);
      if (!before && !base::Is(before.error(), repository::ErrNotFound)) return before.error();
      if (!before || !before->service) {
        result.not_found.push_back(node_id);
        continue;
      }
      // Each record of the action takes an instant of its own, so that the ids stay apart.
      const base::Time at = now.Add(std::chrono::nanoseconds(result.jobs.size()));
      domain::NodeAggregate after = *before;
      after.ApplyAction(job_type, at);
      domain::Job job = newJob(job_type, after.ID(), at);
      domain::AuditLog audit = newAuditLog(job_type, after.ID(), at);
      audit.Reason = reason;
      RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, &*before, after));
      RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
      RETURN_IF_ERROR(tx.AuditLogs().Save(ctx, audit));
      result.jobs.push_back(std::move(job));
    }
    return base::Ok();
  }));
  if (!result.jobs.empty()) port::NotifyChange(notices_.get(), "", true);
  return result;
}

}  // namespace usecase::node
