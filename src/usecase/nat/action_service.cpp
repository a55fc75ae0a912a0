#include "usecase/nat/action_service.h"

#include <utility>

#include "base/strings.h"
#include "domain/values.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::nat {

ActionService::ActionService(std::shared_ptr<repository::Store> store,
                             std::shared_ptr<const base::Clock> clock,
                             std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)), clock_(std::move(clock)), notices_(std::move(notices)) {}

base::Result<domain::Job> ActionService::Apply(const base::ContextPtr& ctx,
                                               const std::string& reason,
                                               std::optional<std::int64_t> confirm_within_sec) {
  return enqueue(ctx, domain::kJobNATApply, "global", reason, confirm_within_sec);
}

base::Result<domain::Job> ActionService::RollbackLast(const base::ContextPtr& ctx,
                                                      const std::string& reason) {
  return enqueue(ctx, domain::kJobNATRollback, "latest", reason, std::nullopt);
}

base::Result<domain::Job> ActionService::Rollback(const base::ContextPtr& ctx,
                                                  const std::string& reason,
                                                  const std::string& backup_path) {
  std::string target = base::TrimSpaceCopy(backup_path);
  if (target.empty()) target = "latest";
  return enqueue(ctx, domain::kJobNATRollback, std::move(target), reason, std::nullopt);
}

base::Result<domain::Job> ActionService::enqueue(const base::ContextPtr& ctx,
                                                 std::string_view job_type, std::string target,
                                                 const std::string& reason,
                                                 std::optional<std::int64_t> confirm_within_sec) {
  const base::Time now = clock_->Now();
  domain::Job job;
  job.ID = domain::JobID(now);
  job.JobType = job_type;
  job.TargetType = domain::kTargetNATRuleset;
  job.TargetID = std::move(target);
  job.Status = domain::kJobPending;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  job.Version = 1;
  domain::AuditLog entry;
  entry.ID = domain::AuditID(now);
  entry.Action = job_type;
  entry.ObjectType = domain::kObjectNATRuleset;
  entry.ObjectID = reason;
  entry.Result = domain::kAuditAccepted;
  entry.CreatedAt = now;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    RETURN_IF_ERROR(safeguard::reserveChange(ctx, tx, job, confirm_within_sec, now));
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return tx.AuditLogs().Save(ctx, entry);
  }));
  port::NotifyChange(notices_.get(), "", true);
  return job;
}

}  // namespace usecase::nat
