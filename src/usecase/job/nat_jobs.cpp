#include "usecase/job/nat_jobs.h"

#include <utility>
#include <vector>

#include "nattext/nat_text.h"
#include "base/strings.h"
#include "domain/values.h"
#include "usecase/nat/desired_state.h"
#include "usecase/nat/render.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::job {

namespace {

// When the agent's error names the line of the render that the host refused, the rule that
// line came from: the operator then knows which forward to fix or archive. A line that no
// rule rendered was kept from the host's own table.
base::Error withRuleOfFailedLine(const base::Error& err, const nat::DesiredRender& desired) {
  const std::int64_t line = nattext::RenderLineFromError(err.Text());
  const std::vector<std::string> lines = nat::normalizeLines(desired.Render);
  // Render lines count from 1: with 40 lines, 40 reads lines[39], while 0 or 41 returns the error
  // unchanged.
  if (line <= 0 || static_cast<size_t>(line) > lines.size()) return err;
  const std::string_view text = base::TrimSpace(lines[static_cast<size_t>(line) - 1]);
  for (const domain::NATRule& rule : desired.Rules) {
    // The rule is found by rendering it again and comparing the text, so this works only while
    // renderManagedLine writes exactly what the full render holds.
    if (nat::isRendered(rule) && nat::renderManagedLine(rule) == text) {
      std::string what = "port forward " + rule.ID;
      if (!rule.Name.empty()) what += " (" + rule.Name + ")";
      return base::Wrap(what, err);
    }
  }
  if (!text.starts_with("-A ") || nat::isManagedPREROUTINGDNATLine(text)) return err;
  return base::Wrap("a rule kept from the host's nat table", err);
}

}  // namespace

NATJobs::NATJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NATHost> host,
                 std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

base::Result<domain::NATApplyOutcome> NATJobs::executeNATJob(const base::ContextPtr& ctx,
                                                             const domain::Job& job) {
  const bool apply = job.JobType == domain::kJobNATApply;
  if (!apply && job.JobType != domain::kJobNATRollback) {
    return base::Fail("unsupported nat job type: " + job.JobType);
  }
  if (!host_) return base::Fail("agent is not configured");
  if (apply) {
    std::int64_t confirm_within_sec = 0;
    RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(confirm_within_sec, safeguard::confirmWithinFor(ctx, tx, job.ID));
      return base::Ok();
    }));
    ASSIGN_OR_RETURN(nat::DesiredRender desired,
                     nat::BuildDesiredRender(ctx, store_.get(), host_.get(), clock_->Now()));
    auto applied = host_->ApplyNAT(ctx, job.ID, job.ID, desired.Render, "iptables_restore",
                                   confirm_within_sec);
    if (!applied) return base::Fail(withRuleOfFailedLine(applied.error(), desired));
    return std::move(applied).value();
  }
  std::string backup_path = base::TrimSpaceCopy(job.TargetID);
  if (backup_path == "global" || backup_path == "latest") backup_path.clear();
  RETURN_IF_ERROR(host_->RollbackNAT(ctx, job.ID, backup_path));
  return domain::NATApplyOutcome{};
}

base::Status NATJobs::markNATApplySuccess(const base::ContextPtr& ctx, repository::Tx& tx,
                                          const std::string& job_type) {
  std::string_view status;
  if (job_type == domain::kJobNATApply) {
    status = domain::kVerifyApplied;
  } else if (job_type == domain::kJobNATRollback) {
    status = domain::kVerifyDrift;
  } else {
    return base::Ok();
  }
  return markStoredNATRules(ctx, tx, status, clock_->Now());
}

base::Status markStoredNATRules(const base::ContextPtr& ctx, repository::Tx& tx,
                                std::string_view status, const base::Time& now) {
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, tx.NATRules().List(ctx));
  for (domain::NATRule& rule : rules) {
    rule.VerificationStatus = status;
    rule.UpdatedAt = now;
    rule.Version++;
    RETURN_IF_ERROR(tx.NATRules().Save(ctx, rule));
  }
  return base::Ok();
}

}  // namespace usecase::job
