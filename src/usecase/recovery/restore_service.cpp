#include "usecase/recovery/restore_service.h"

#include <utility>

#include "base/strings.h"
#include "domain/values.h"
#include "usecase/port/backend.h"
#include "usecase/recovery/record_checks.h"
#include "usecase/system/snapshot.h"

namespace usecase::recovery {
namespace {

using base::json::F;
using base::json::Presence;

// Ends a write transaction whose plan turned out to be refused, so that nothing is written.
const base::Error ErrRefused("restore refused");

}  // namespace

const base::json::Fields<QueuedJob>& QueuedJob::JsonFields() {
  static const base::json::Fields<QueuedJob> f = {
      F("job_id", &QueuedJob::job_id),
      F("job_type", &QueuedJob::job_type),
      F("target_id", &QueuedJob::target_id),
  };
  return f;
}

const base::json::Fields<RestoreOutcome>& RestoreOutcome::JsonFields() {
  using O = RestoreOutcome;
  static const base::json::Fields<O> f = {
      F("dry_run", &O::dry_run),
      F("mode", &O::mode),
      F("hash", &O::hash),
      F("signature_checked", &O::signature_checked),
      F("plan", &O::plan),
      F("jobs", &O::jobs),
      F("audit_id", &O::audit_id, Presence::kOmitEmpty),
      F("problems", &O::problems, Presence::kOmitEmpty),
  };
  return f;
}

RestoreService::RestoreService(std::shared_ptr<repository::Store> store,
                               std::shared_ptr<const base::Clock> clock, std::string signing_key,
                               std::shared_ptr<port::ChangeNotices> notices,
                               std::shared_ptr<safeguard::ForwardGuard> guard)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      signing_key_(base::TrimSpaceCopy(signing_key)),
      notices_(std::move(notices)),
      guard_(std::move(guard)) {}

std::vector<std::string> RestoreService::checkSeal(const RestoreInput& in,
                                                   const ConfigDocument& doc,
                                                   bool& signature_checked) const {
  std::vector<std::string> problems;
  const std::string hash = system::snapshotHash(EncodeDocument(doc));
  const std::string given = base::TrimSpaceCopy(in.hash);
  if (given.empty()) {
    problems.emplace_back("hash is required");
  } else if (!SameDigest(given, hash)) {
    problems.emplace_back("hash does not match the document");
  }
  if (!in.history_id.empty() || signing_key_.empty()) return problems;
  signature_checked = true;
  const std::string signature = base::TrimSpaceCopy(in.signature);
  if (signature.empty()) {
    problems.emplace_back(
        "signature is required: this controller signs its documents (SSTP_SNAPSHOT_SIGNING_KEY)");
  } else if (!SameDigest(signature, system::signSnapshotHash(given, signing_key_))) {
    problems.emplace_back("signature does not match the document's hash");
  }
  return problems;
}

base::Result<RestoreOutcome> RestoreService::Restore(const base::ContextPtr& ctx,
                                                     const RestoreInput& in) {
  RestoreOutcome out;
  out.dry_run = in.dry_run;
  out.mode = std::string(ModeName(in.mode));
  out.hash = base::TrimSpaceCopy(in.hash);
  auto doc = ReadDocument(in.document);
  if (!doc) {
    out.problems.push_back("document: " + doc.error().Text());
    return out;
  }
  out.problems = checkSeal(in, *doc, out.signature_checked);
  if (!out.problems.empty()) return out;

  const base::Time now = clock_->Now();
  // The plan against what the store holds now: the answer of a dry run, and what the forward
  // guard is asked about (outside any transaction: it may ask the host).
  std::vector<size_t> catching;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(PlannedRestore planned, PlanRestore(ctx, tx, *doc, in.mode, now));
    out.plan = std::move(planned.plan);
    out.problems = std::move(planned.problems);
    catching = std::move(planned.catching_anew);
    return base::Ok();
  }));
  if (guard_ && out.problems.empty() && !catching.empty()) {
    std::vector<domain::NATRule> rules;
    for (size_t i : catching) rules.push_back(doc->nat_rules[i]);
    const std::vector<std::string> refused = guard_->Refusals(ctx, rules, in.force);
    for (size_t k = 0; k < catching.size(); ++k) {
      if (refused[k].empty()) continue;
      out.problems.push_back(RulePlace(catching[k], rules[k]) + ": " + refused[k]);
    }
  }
  if (in.dry_run || !out.problems.empty()) return out;
  auto written = store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(PlannedRestore planned, PlanRestore(ctx, tx, *doc, in.mode, now));
    out.plan = std::move(planned.plan);
    out.problems = std::move(planned.problems);
    if (!out.problems.empty()) return base::Fail(ErrRefused);
    if (out.plan.Empty()) return base::Ok();
    RETURN_IF_ERROR(CarryOut(ctx, tx, planned.writes));
    domain::AuditLog audit;
    audit.ID = domain::AuditID(now);
    audit.Action = std::string(kAuditSystemRestore);
    audit.ObjectType = std::string(domain::kObjectSystem);
    audit.ObjectID = out.hash;
    audit.Result = std::string(domain::kAuditAccepted);
    audit.CreatedAt = now;
    audit.Reason =
        std::string(ModeName(in.mode)) + " restore of " +
        (in.history_id.empty() ? "an uploaded document" : "history entry " + in.history_id);
    RETURN_IF_ERROR(tx.AuditLogs().Save(ctx, audit));
    out.audit_id = audit.ID;
    out.jobs.clear();
    for (const domain::Job& job : planned.writes.jobs) {
      out.jobs.push_back({job.ID, job.JobType, job.TargetID});
    }
    return base::Ok();
  });
  if (!written && base::Is(written.error(), ErrRefused)) return out;
  RETURN_IF_ERROR(written);
  if (!out.audit_id.empty()) {
    port::NotifyChange(notices_.get(), port::snapshot_reason::kRestore, !out.jobs.empty());
  }
  return out;
}

}  // namespace usecase::recovery
