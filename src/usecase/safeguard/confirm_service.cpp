#include "usecase/safeguard/confirm_service.h"

#include <optional>
#include <utility>

#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::safeguard {

namespace {

base::Error nothingToConfirm(const std::string& why) {
  return base::Wrap(why, ErrNothingToConfirm);
}

std::string_view objectTypeOf(const domain::PendingChange& change) {
  return change.Kind == domain::kChangeNAT ? domain::kObjectNATRuleset
                                           : domain::kObjectNetworkAccessPolicy;
}

}  // namespace

ConfirmService::ConfirmService(std::shared_ptr<repository::Store> store,
                               std::shared_ptr<port::ChangeHost> host,
                               std::shared_ptr<const base::Clock> clock,
                               std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)),
      host_(std::move(host)),
      clock_(std::move(clock)),
      notices_(std::move(notices)) {}

base::Result<domain::PendingChangeView> ConfirmService::Pending(const base::ContextPtr& ctx) {
  domain::PendingChangeView view;
  view.Now = clock_->Now();
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(view.Change, currentChange(ctx, tx));
    auto last = tx.PendingChanges().LastRevert(ctx);
    if (last) {
      view.LastRevert = std::move(last).value();
    } else if (!base::Is(last.error(), repository::ErrNotFound)) {
      return base::Fail(last.error());
    }
    return base::Ok();
  }));
  if (view.Change && view.Change->RevertAt) {
    const auto left = view.Change->RevertAt->Sub(view.Now);
    // Whole seconds, rounded up: "1" until the very end, then 0.
    view.SecondsLeft =
        std::max<std::int64_t>(0, (left.count() + 999'999'999) / 1'000'000'000);
  }
  return view;
}

base::Result<domain::ConfirmedChange> ConfirmService::Confirm(const base::ContextPtr& ctx,
                                                              const std::string& job_id) {
  std::optional<domain::PendingChange> change;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(change, currentChange(ctx, tx));
    return base::Ok();
  }));
  if (!change) return base::Fail(nothingToConfirm("no change waits for confirmation"));
  if (!job_id.empty() && job_id != change->JobID) {
    return base::Fail(nothingToConfirm("change " + job_id + " does not wait for confirmation (" +
                                       change->JobID + " does)"));
  }
  if (change->Status != domain::kChangeWaiting) {
    return base::Fail(nothingToConfirm("change " + change->JobID + " has not reached the host yet"));
  }
  if (!host_) return base::Fail("agent is not configured");

  ASSIGN_OR_RETURN(port::HostChangeOutcome outcome,
                   host_->ConfirmApply(ctx, "system-confirm", change->JobID));
  if (outcome.Outcome != "confirmed") {
    // Reverted (or being reverted) already: the dispatcher records it on its next pass.
    port::NotifyChange(notices_.get(), "", true);
    std::string why = "change " + change->JobID + " cannot be confirmed: the host reports \"" +
                      outcome.Outcome + "\"";
    if (outcome.Outcome == "reverted" || outcome.Outcome == "revert_failed") {
      why = "change " + change->JobID + " was not confirmed in time: the host reverted it";
      if (outcome.At) why += " at " + outcome.At->Format();
    }
    return base::Fail(nothingToConfirm(why));
  }

  const base::Time now = clock_->Now();
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(std::optional<domain::PendingChange> still, currentChange(ctx, tx));
    if (still && still->JobID == change->JobID) {
      RETURN_IF_ERROR(tx.PendingChanges().DeleteCurrent(ctx));
    }
    return tx.AuditLogs().Save(ctx, domain::AuditLog{
                                        .ID = domain::AuditID(now),
                                        .Action = std::string(domain::kAuditChangeConfirm),
                                        .ObjectType = std::string(objectTypeOf(*change)),
                                        .ObjectID = change->JobID,
                                        .Result = std::string(domain::kAuditAccepted),
                                        .CreatedAt = now,
                                    });
  }));
  // The jobs held back while the change waited may run now.
  port::NotifyChange(notices_.get(), "", true);
  return domain::ConfirmedChange{.JobID = change->JobID, .Kind = change->Kind, .ConfirmedAt = now};
}

}  // namespace usecase::safeguard
