#include "usecase/network/action_service.h"

#include <optional>
#include <utility>

#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/safeguard/pending_changes.h"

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

base::Result<domain::Job> queueApply(const base::ContextPtr& ctx, repository::Tx& tx,
                                     const base::Time& now, const std::string& reason,
                                     std::optional<std::int64_t> confirm_within_sec) {
  std::optional<domain::NetworkAccessPolicy> stored;
  if (auto got = tx.NetworkAccessPolicies().Get(ctx); got) {
    stored = std::move(got).value();
  } else if (!base::Is(got.error(), repository::ErrNotFound)) {
    return base::Fail(got.error());
  }
  domain::Job job{.ID = domain::JobID(now),
                  .JobType = std::string(domain::kJobNetworkAccessApply),
                  .TargetType = std::string(domain::kTargetNetworkAccess),
                  .TargetID = applyTarget(stored ? &*stored : nullptr),
                  .Status = std::string(domain::kJobPending),
                  .CreatedAt = now,
                  .UpdatedAt = now,
                  .Version = 1};
  RETURN_IF_ERROR(safeguard::reserveChange(ctx, tx, job, confirm_within_sec, now));
  RETURN_IF_ERROR(safeguard::releaseAccessHold(ctx, tx));
  RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
  RETURN_IF_ERROR(
      tx.AuditLogs().Save(ctx, domain::AuditLog{
                                   .ID = domain::AuditID(now),
                                   .Action = std::string(domain::kJobNetworkAccessApply),
                                   .ObjectType = std::string(domain::kObjectNetworkAccessPolicy),
                                   .ObjectID = reason,
                                   .Result = std::string(domain::kAuditAccepted),
                                   .CreatedAt = now,
                               }));
  return job;
}

base::Result<domain::Job> ActionService::Apply(const base::ContextPtr& ctx,
                                               const std::string& reason,
                                               std::optional<std::int64_t> confirm_within_sec) {
  const base::Time now = clock_->Now();
  domain::Job job;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(job, queueApply(ctx, tx, now, reason, confirm_within_sec));
    return base::Ok();
  }));
  port::NotifyChange(notices_.get(), "", true);
  return job;
}

}  // namespace usecase::network
