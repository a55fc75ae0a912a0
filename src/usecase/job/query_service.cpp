/*
 * Lists the jobs inside one read transaction and hands them back after it has closed, so callers
 * hold a copy and no open transaction.
 */
#include "usecase/job/query_service.h"

#include <utility>

namespace usecase::job {

QueryService::QueryService(std::shared_ptr<repository::Store> store) : store_(std::move(store)) {}

base::Result<std::vector<domain::Job>> QueryService::List(const base::ContextPtr& ctx) const {
  std::vector<domain::Job> jobs;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(jobs, tx.Jobs().List(ctx));
    return base::Ok();
  }));
  return jobs;
}

}  // namespace usecase::job
