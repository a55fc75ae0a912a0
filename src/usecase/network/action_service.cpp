/*
 * Queues a job that asks for the stored access policy to be applied, without touching the host
 * itself. Apply reads the policy only to label the job, then saves the job and its audit entry in
 * the same transaction, and sends the notice once that has succeeded. A missing or disabled policy
 * does not stop it: the job is queued with the target "disabled".
 */
#include "usecase/network/action_service.h"

#include <optional>
#include <utility>

#include "domain/values.h"
#include "storage/repository/errors.h"

namespace usecase::network {

std::string applyTarget(const domain::NetworkAccessPolicy* stored) {
  // The null test must come first, as the others read through the pointer. The name is not trimmed
  // here, so a name of spaces counts as present.
  if (stored == nullptr || !stored->Enabled || stored->InterfaceName.empty()) return "disabled";
  if (stored->AccessMode == domain::kAccessWiFiAP) {
    return std::string(domain::kAccessWiFiAP) + ":" + stored->InterfaceName;
  }
  return stored->InterfaceName;
}

ActionService::ActionService(std::shared_ptr<repository::Store> store,
                             std::shared_ptr<const base::Clock> clock,
                             std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)), clock_(std::move(clock)), notices_(std::move(notices)) {}

base::Result<domain::Job> ActionService::Apply(const base::ContextPtr& ctx,
                                               const std::string& reason) {
  // Read once, so the job and its audit entry carry the same time.
  const base::Time now = clock_->Now();
  // Declared outside the transaction because the lambda fills it and Apply returns it afterwards.
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    std::optional<domain::NetworkAccessPolicy> stored;
    if (auto got = tx.NetworkAccessPolicies().Get(ctx); got) {
      stored = std::move(got).value();
    } else if (!base::Is(got.error(), repository::ErrNotFound)) {
      return base::Fail(got.error());
    }
    job = domain::Job{.ID = domain::JobID(now),
                      .JobType = std::string(domain::kJobNetworkAccessApply),
                      .TargetType = std::string(domain::kTargetNetworkAccess),
                      .TargetID = applyTarget(stored ? &*stored : nullptr),
                      .Status = std::string(domain::kJobPending),
                      .CreatedAt = now,
                      .UpdatedAt = now,
                      .Version = 1};
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return tx.AuditLogs().Save(ctx,
                               domain::AuditLog{
                                   .ID = domain::AuditID(now),
                                   .Action = std::string(domain::kJobNetworkAccessApply),
                                   .ObjectType = std::string(domain::kObjectNetworkAccessPolicy),
                                   .ObjectID = reason,
                                   .Result = std::string(domain::kAuditAccepted),
                                   .CreatedAt = now,
                               });
  }));
  // Reached only when the transaction succeeded, so listeners do not hear of a job that was not
  // stored.
  port::NotifyChange(notices_.get(), "", true);
  return job;
}

}  // namespace usecase::network
