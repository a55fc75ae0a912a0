#include "usecase/job/query_service.h"

#include <utility>

namespace usecase::job {

QueryService::QueryService(std::shared_ptr<repository::JobRepository> jobs)
    : jobs_(std::move(jobs)) {}

base::Result<std::vector<domain::Job>> QueryService::List(const base::ContextPtr& ctx) const {
  return jobs_->List(ctx);
}

}  // namespace usecase::job
