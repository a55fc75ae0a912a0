#include "usecase/job/nat_jobs.h"

#include <utility>

#include "domain/values.h"

namespace usecase::job {

NATJobs::NATJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NATHost> host,
                 std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

base::Status NATJobs::executeNATJob(const base::ContextPtr& /*ctx*/, const domain::Job& job) {
  if (job.JobType == domain::kJobNATApply || job.JobType == domain::kJobNATRollback) {
    return base::Fail("job type " + job.JobType + " is not supported by this build yet");
  }
  return base::Fail("unsupported nat job type: " + job.JobType);
}

base::Status NATJobs::markNATApplySuccess(const base::ContextPtr& /*ctx*/, repository::Tx& /*tx*/,
                                          const std::string& /*jobType*/) {
  // Unreachable while NAT jobs always fail; kept so the success path has its place.
  return base::Ok();
}

}  // namespace usecase::job
