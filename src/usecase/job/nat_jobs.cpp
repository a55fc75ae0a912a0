#include "usecase/job/nat_jobs.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/values.h"
#include "usecase/nat/desired_state.h"

namespace usecase::job {

NATJobs::NATJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NATHost> host,
                 std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

base::Status NATJobs::executeNATJob(const base::ContextPtr& ctx, const domain::Job& job) {
  const bool apply = job.JobType == domain::kJobNATApply;
  if (!apply && job.JobType != domain::kJobNATRollback) {
    return base::Fail("unsupported nat job type: " + job.JobType);
  }
  if (!host_) return base::Fail("agent is not configured");
  if (apply) {
    ASSIGN_OR_RETURN(nat::DesiredRender desired,
                     nat::BuildDesiredRender(ctx, store_.get(), host_.get(), clock_->Now()));
    RETURN_IF_ERROR(host_->ApplyNAT(ctx, job.ID, job.ID, desired.Render, "iptables_restore"));
    return base::Ok();
  }
  std::string backup_path = base::TrimSpaceCopy(job.TargetID);
  if (backup_path == "global" || backup_path == "latest") backup_path.clear();
  RETURN_IF_ERROR(host_->RollbackNAT(ctx, job.ID, backup_path));
  return base::Ok();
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
  const base::Time now = clock_->Now();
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
