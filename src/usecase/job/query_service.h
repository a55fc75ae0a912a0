// The read side of the job queue for the API: every job, newest created_at first, exactly as the
// job repository lists them. An empty queue gives an empty list, never an error.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"
#include "storage/repository/store.h"

namespace usecase::job {

class QueryService {
 public:
  explicit QueryService(std::shared_ptr<repository::Store> store);

  // Store errors pass through unchanged.
  base::Result<std::vector<domain::Job>> List(const base::ContextPtr& ctx) const;

 private:
  std::shared_ptr<repository::Store> store_;
};

}  // namespace usecase::job
