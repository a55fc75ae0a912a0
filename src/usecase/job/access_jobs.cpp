#include "usecase/job/access_jobs.h"

#include <utility>

#include "domain/values.h"

namespace usecase::job {

AccessJobs::AccessJobs(std::shared_ptr<repository::Store> store,
                       std::shared_ptr<port::AccessHost> host,
                       std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

base::Status AccessJobs::ensureStartupNetworkAccessApply(const base::ContextPtr& /*ctx*/) {
  return base::Ok();
}

base::Status AccessJobs::executeNetworkJob(const base::ContextPtr& /*ctx*/,
                                           const domain::Job& job) {
  if (job.JobType == domain::kJobNetworkAccessApply) {
    return base::Fail("job type " + job.JobType + " is not supported by this build yet");
  }
  return base::Fail("unsupported network job type: " + job.JobType);
}

base::Status AccessJobs::enqueueNetworkAccessApplyIfNeeded(const base::ContextPtr& /*ctx*/,
                                                           repository::Tx& /*tx*/,
                                                           const domain::Job& /*nodeJob*/) {
  return base::Ok();
}

}  // namespace usecase::job
