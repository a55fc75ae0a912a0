#include "usecase/safeguard/pending_changes.h"

#include "domain/values.h"
#include "storage/repository/errors.h"

namespace usecase::safeguard {

const base::Error ErrChangeWaiting("only one change may wait for confirmation at a time");
const base::Error ErrNothingToConfirm("no change to confirm");
const base::Error ErrBadConfirmWindow("confirm_within_sec must be between 30 and 600");

namespace {

template <class T>
base::Result<std::optional<T>> optionalOf(base::Result<T> got) {
  if (got) return std::optional<T>(std::move(got).value());
  if (base::Is(got.error(), repository::ErrNotFound)) return std::optional<T>();
  return base::Fail(got.error());
}

}  // namespace

base::Status checkConfirmWithin(std::int64_t confirm_within_sec) {
  if (confirm_within_sec < 30 || confirm_within_sec > 600) return base::Fail(ErrBadConfirmWindow);
  return base::Ok();
}

std::string changeKindOf(const domain::Job& job) {
  if (job.JobType == domain::kJobNATApply) return std::string(domain::kChangeNAT);
  if (job.JobType == domain::kJobNetworkAccessApply) {
    return std::string(domain::kChangeNetworkAccess);
  }
  return "";
}

base::Result<std::optional<domain::PendingChange>> currentChange(const base::ContextPtr& ctx,
                                                                 repository::Tx& tx) {
  return optionalOf(tx.PendingChanges().Current(ctx));
}

base::Status reserveChange(const base::ContextPtr& ctx, repository::Tx& tx,
                           const domain::Job& job, std::optional<std::int64_t> confirm_within_sec,
                           const base::Time& now) {
  if (confirm_within_sec) RETURN_IF_ERROR(checkConfirmWithin(*confirm_within_sec));
  ASSIGN_OR_RETURN(std::optional<domain::PendingChange> current, currentChange(ctx, tx));
  if (current) {
    std::string what = "change " + current->JobID;
    what += current->RevertAt ? " waits for confirmation until " + current->RevertAt->Format()
                              : " is queued to be applied with confirmation";
    return base::Fail(base::Wrap(what, ErrChangeWaiting));
  }
  if (!confirm_within_sec) return base::Ok();
  const std::string kind = changeKindOf(job);
  if (kind.empty()) return base::Fail(job.JobType + " cannot wait for confirmation");
  return tx.PendingChanges().SaveCurrent(ctx, domain::PendingChange{
                                                  .JobID = job.ID,
                                                  .JobType = job.JobType,
                                                  .Kind = kind,
                                                  .Status = std::string(domain::kChangeQueued),
                                                  .ConfirmWithinSec = *confirm_within_sec,
                                                  .CreatedAt = now,
                                              });
}

base::Result<std::int64_t> confirmWithinFor(const base::ContextPtr& ctx, repository::Tx& tx,
                                            const std::string& job_id) {
  ASSIGN_OR_RETURN(std::optional<domain::PendingChange> current, currentChange(ctx, tx));
  if (!current || current->JobID != job_id) return std::int64_t{0};
  return current->ConfirmWithinSec;
}

base::Result<std::string> startWaiting(const base::ContextPtr& ctx, repository::Tx& tx,
                                       const std::string& job_id,
                                       const std::optional<base::Time>& revert_at) {
  ASSIGN_OR_RETURN(std::optional<domain::PendingChange> current, currentChange(ctx, tx));
  if (!current || current->JobID != job_id) return std::string();
  if (!revert_at) {
    RETURN_IF_ERROR(tx.PendingChanges().DeleteCurrent(ctx));
    return std::string(
        "the agent applied the change without holding it for confirmation: it stands as "
        "applied and will not be reverted");
  }
  current->Status = domain::kChangeWaiting;
  current->RevertAt = revert_at;
  RETURN_IF_ERROR(tx.PendingChanges().SaveCurrent(ctx, *current));
  return std::string();
}

base::Result<bool> changeWaitsOnHost(const base::ContextPtr& ctx, repository::Tx& tx) {
  ASSIGN_OR_RETURN(std::optional<domain::PendingChange> current, currentChange(ctx, tx));
  return current && current->Status == domain::kChangeWaiting;
}

base::Result<bool> accessPolicyHeld(const base::ContextPtr& ctx, repository::Tx& tx,
                                    const domain::NetworkAccessPolicy& policy) {
  ASSIGN_OR_RETURN(std::optional<domain::ChangeRevert> last,
                   optionalOf(tx.PendingChanges().LastRevert(ctx)));
  return last && last->HeldPolicyVersion != 0 && last->HeldPolicyVersion == policy.Version;
}

base::Status releaseAccessHold(const base::ContextPtr& ctx, repository::Tx& tx) {
  ASSIGN_OR_RETURN(std::optional<domain::ChangeRevert> last,
                   optionalOf(tx.PendingChanges().LastRevert(ctx)));
  if (!last || last->HeldPolicyVersion == 0) return base::Ok();
  last->HeldPolicyVersion = 0;
  return tx.PendingChanges().SaveLastRevert(ctx, *last);
}

}  // namespace usecase::safeguard
