#include "usecase/job/revert_watch.h"

#include <optional>
#include <string>
#include <utility>

#include "domain/actor.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/job/nat_jobs.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::job {

namespace {

using repository::Tx;

bool isNAT(const domain::PendingChange& change) { return change.Kind == domain::kChangeNAT; }

// Still the same change: another writer (the confirmation) may have dealt with it meanwhile.
base::Result<bool> stillRecorded(const base::ContextPtr& ctx, Tx& tx,
                                 const domain::PendingChange& change) {
  ASSIGN_OR_RETURN(std::optional<domain::PendingChange> current,
                   safeguard::currentChange(ctx, tx));
  return current && current->JobID == change.JobID;
}

}  // namespace

RevertWatch::RevertWatch(std::shared_ptr<repository::Store> store,
                         std::shared_ptr<port::ChangeHost> host,
                         std::shared_ptr<const base::Clock> clock,
                         std::shared_ptr<const base::Logger> logger)
    : store_(std::move(store)),
      host_(std::move(host)),
      clock_(std::move(clock)),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()) {}

base::Status RevertWatch::Check(const base::ContextPtr& ctx) {
  std::optional<domain::PendingChange> change;
  std::optional<domain::Job> apply;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(change, safeguard::currentChange(ctx, tx));
    if (!change) return base::Ok();
    auto job = tx.Jobs().Get(ctx, change->JobID);
    if (job) {
      apply = std::move(job).value();
    } else if (!base::Is(job.error(), repository::ErrNotFound)) {
      return base::Fail(job.error());
    }
    return base::Ok();
  }));
  if (!change || !host_) return base::Ok();
  // Its apply has not run yet: there is nothing on the host to ask about.
  if (change->Status == domain::kChangeQueued && apply &&
      (apply->Status == domain::kJobPending || apply->Status == domain::kJobRunning)) {
    return base::Ok();
  }

  auto host = host_->GetPendingChange(ctx, "pending-change-watch");
  if (!host) {
    if (!host_failing_) {
      logger_->Warn("cannot ask the agent about the change that waits for confirmation",
                    {{"job_id", change->JobID}, {"err", host.error()}});
    }
    host_failing_ = true;
    const base::Time due = change->RevertAt.value_or(
        change->CreatedAt.Add(std::chrono::seconds(change->ConfirmWithinSec)));
    if (clock_->Now() < due.Add(kGiveUpAfter)) return base::Ok();
    logger_->Warn("gave up asking the agent about the change that waited for confirmation",
                  {{"job_id", change->JobID}, {"err", host.error()}});
    return drop(ctx, *change);
  }
  host_failing_ = false;

  if (host->Waiting && host->Waiting->ChangeID == change->JobID) {
    if (change->Status == domain::kChangeWaiting && change->RevertAt == host->Waiting->RevertAt) {
      return base::Ok();
    }
    // The host holds it although its job did not hear so (a call cut off after the load).
    return store_->Update(ctx, [&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(bool same, stillRecorded(ctx, tx, *change));
      if (!same) return base::Ok();
      domain::PendingChange waiting = *change;
      waiting.Status = domain::kChangeWaiting;
      waiting.RevertAt = host->Waiting->RevertAt;
      return tx.PendingChanges().SaveCurrent(ctx, waiting);
    });
  }
  if (host->Last && host->Last->ChangeID == change->JobID) {
    const std::string& outcome = host->Last->Outcome;
    if (outcome == "reverted" || outcome == "revert_failed") {
      return recordRevert(ctx, *change, *host->Last);
    }
    if (outcome == "confirmed") return drop(ctx, *change);
  }
  if (change->Status == domain::kChangeWaiting) {
    logger_->Warn("the agent no longer holds the change that waited for confirmation",
                  {{"job_id", change->JobID}});
  }
  return drop(ctx, *change);
}

base::Status RevertWatch::drop(const base::ContextPtr& ctx, const domain::PendingChange& change) {
  return store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(bool same, stillRecorded(ctx, tx, change));
    if (!same) return base::Ok();
    return tx.PendingChanges().DeleteCurrent(ctx);
  });
}

base::Status RevertWatch::recordRevert(const base::ContextPtr& ctx,
                                       const domain::PendingChange& change,
                                       const port::HostChangeOutcome& outcome) {
  const bool nat = isNAT(change);
  const bool reverted = outcome.Outcome == "reverted";
  const std::string_view job_type = nat ? domain::kJobNATRevert : domain::kJobNetworkAccessRevert;
  const std::string what = nat ? "NAT" : "access";
  const std::string window = std::to_string(change.ConfirmWithinSec) + " s";
  std::string revert_job_id;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(bool same, stillRecorded(ctx, tx, change));
    if (!same) return base::Ok();
    const base::Time now = clock_->Now();
    const base::Time at = outcome.At.value_or(now);

    domain::Job job{.ID = domain::JobID(now),
                    .JobType = std::string(job_type),
                    .TargetType = std::string(nat ? domain::kTargetNATRuleset
                                                  : domain::kTargetNetworkAccess),
                    .TargetID = change.JobID,
                    .Status = std::string(reverted ? domain::kJobSucceeded : domain::kJobFailed),
                    .StartedAt = at,
                    .FinishedAt = at,
                    .CreatedAt = now,
                    .UpdatedAt = now,
                    .Version = 1};
    if (!reverted) {
      job.ErrorCode = domain::JobErrorCode(job_type);
      job.ErrorMessage = outcome.Message;
    }
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    RETURN_IF_ERROR(tx.AuditLogs().Save(
        ctx, domain::AuditLog{.ID = domain::AuditID(now),
                              .Action = std::string(job_type),
                              .ObjectType = std::string(nat ? domain::kObjectNATRuleset
                                                            : domain::kObjectNetworkAccessPolicy),
                              .ObjectID = change.JobID,
                              .Result = std::string(reverted ? domain::kAuditAccepted
                                                             : domain::kJobFailed),
                              .CreatedAt = now,
                              .Reason = "not confirmed within " + window,
                              // The host did it, not whoever asked for the change.
                              .Actor = std::string(domain::kActorSystem)}));
    RETURN_IF_ERROR(tx.SystemEvents().Add(
        ctx,
        domain::SystemEvent{
            .ID = domain::EventID(now),
            .Source = std::string(domain::kEventSourceConfirm),
            .Severity = std::string(reverted ? domain::kSeverityWarning : domain::kSeverityError),
            .EventType = std::string(reverted ? domain::kEventChangeReverted
                                              : domain::kEventChangeRevertFailed),
            .Title = reverted ? what + " change reverted" : "revert of a " + what + " change failed",
            .Message = reverted ? "change " + change.JobID + " was not confirmed within " + window +
                                      ": the host put back what it replaced at " + at.Format()
                                : "change " + change.JobID + " was not confirmed within " +
                                      window + " and the host could not revert it, so it stands: " +
                                      outcome.Message,
            .CreatedAt = now}));

    domain::ChangeRevert last{.JobID = job.ID,
                              .RevertedJobID = change.JobID,
                              .Kind = change.Kind,
                              .Outcome = std::string(reverted ? domain::kRevertDone
                                                              : domain::kRevertFailed),
                              .RevertedAt = at,
                              .Message = outcome.Message};
    if (reverted && nat) {
      RETURN_IF_ERROR(markStoredNATRules(ctx, tx, domain::kVerifyDrift, now));
    }
    if (reverted && !nat) {
      if (auto policy = tx.NetworkAccessPolicies().Get(ctx); policy) {
        last.HeldPolicyVersion = policy->Version;
      } else if (!base::Is(policy.error(), repository::ErrNotFound)) {
        return base::Fail(policy.error());
      }
    }
    RETURN_IF_ERROR(tx.PendingChanges().SaveLastRevert(ctx, last));
    revert_job_id = job.ID;
    return tx.PendingChanges().DeleteCurrent(ctx);
  }));
  if (!revert_job_id.empty()) {
    logger_->Warn(reverted ? "the host reverted an unconfirmed change"
                           : "the host failed to revert an unconfirmed change",
                  {{"job_id", change.JobID}, {"revert_job_id", revert_job_id}});
  }
  return base::Ok();
}

}  // namespace usecase::job
